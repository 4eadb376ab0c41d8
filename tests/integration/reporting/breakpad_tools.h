#pragma once
// Breakpad's own tools (minidump_stackwalk, minidump_dump, dump_syms, prebuilt in the npm package
// "minidump"), to read the dumps back as a crash processor does.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

inline std::string breakpad_tool(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/node_modules/minidump/bin/linux-x64/" + name;
}

// Standard output of `command` (standard error dropped).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Files the symbols of `binary` where minidump_stackwalk looks for them: <store>/<name>/<id>/<name>.sym,
// as its MODULE line names them. False when dump_syms gave nothing.
inline bool add_symbols(const std::filesystem::path& binary, const std::filesystem::path& store) {
  const auto syms = output_of("'" + breakpad_tool("dump_syms") + "' '" + binary.string() + "'");
  std::istringstream first(syms.substr(0, syms.find('\n')));
  std::string module, os, arch, id, name;
  if (!(first >> module >> os >> arch >> id >> name) || module != "MODULE") return false;
  const auto dir = store / name / id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (name + ".sym"), std::ios::binary) << syms;
  return true;
}

struct StackFrame {
  std::string text;  // "module!function [file : line + offset]" or "module + offset"
  std::string found_by;
};

// The frames minidump_stackwalk gives for the crashed thread, in its plain output.
inline std::vector<StackFrame> crashed_thread_frames(const std::string& stackwalk) {
  std::vector<StackFrame> out;
  std::istringstream in(stackwalk);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Thread ")) {
      inside = line.ends_with("(crashed)");
      continue;
    }
    if (!inside) continue;
    if (line.empty()) break;
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    if (line.compare(at, 10, "Found by: ") == 0 && !out.empty()) {
      out.back().found_by = line.substr(at + 10);
      continue;
    }
    std::size_t digits = at;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits > at && digits + 2 <= line.size() && line.compare(digits, 2, "  ") == 0)
      out.push_back({line.substr(digits + 2), ""});
  }
  return out;
}

}  // namespace qm::test
