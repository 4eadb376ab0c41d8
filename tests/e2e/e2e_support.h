#pragma once
// Small helpers shared by the end-to-end tests of the real agent.
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <vector>
#include "test_support.h"

namespace qm::test {

// A fresh home and data folder for this process under the temporary folder (named by `prefix`),
// made this process's HOME and XDG_DATA_HOME, with the service and identity provider at
// `service_url`; returns the folder.
inline std::filesystem::path use_fresh_home(const std::string& prefix, const std::string& service_url) {
  const auto root = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("QUILLMARSH_API_URL", service_url.c_str(), 1);
  ::setenv("QUILLMARSH_SUPABASE_URL", service_url.c_str(), 1);
  return root;
}

// Polls `done`, iterating this thread's GLib main context in between; false after `limit`.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The processes that any thread of `pid` started and that still run.
inline std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) out.push_back(child);
  }
  return out;
}

// The program a process runs ("" once it has gone).
inline std::string program_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

}  // namespace qm::test
