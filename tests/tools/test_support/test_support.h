#pragma once
// What tests of every kind write alike: a fresh folder that removes itself, whole files, a
// command's output, environment changes that undo themselves and the log records of a run.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace qm::test {

// A fresh folder, removed with everything in it when the value goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qm-test") {
    // Fixed base: tests move TMPDIR around.
    std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Writes `bytes` as the whole file, making its folders.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// What a shell command writes to its standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Keeps every log record at `most` or more severe, so tests can check messages and their fields.
class CapturingSink final : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string target, message;
    std::vector<std::pair<std::string, std::string>> fields;
    // "LEVEL target message key=value…", for checks over the whole text.
    std::string text() const {
      std::string out = std::string(log::level_name(level)) + " " + target + " " + message;
      for (const auto& [key, value] : fields) out += " " + key + "=" + value;
      return out;
    }
  };
  explicit CapturingSink(log::Level most = log::Level::Trace) : most_(most) {}
  bool enabled(log::Level level, std::string_view) const override { return level <= most_; }
  void write(const log::Record& r) override {
    Line line{r.level, std::string(r.target), std::string(r.message), {}};
    for (const auto& f : r.fields) line.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text());
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  // How many records carry exactly this message.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.message == message;
    return n;
  }
  // The messages of the warnings and errors, oldest first.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level <= log::Level::Warn) out.push_back(l.message);
    return out;
  }
  std::optional<Line> find(std::string_view message) const {
    for (auto& l : lines())
      if (l.message == message) return l;
    return std::nullopt;
  }

 private:
  log::Level most_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A CapturingSink that is the process's sink while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(log::Level most = log::Level::Trace) : sink_(std::make_shared<CapturingSink>(most)) {
    log::set_sink(sink_);
  }
  ~CapturedLog() { log::set_sink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  const CapturingSink& operator*() const { return *sink_; }
  const CapturingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace qm::test
