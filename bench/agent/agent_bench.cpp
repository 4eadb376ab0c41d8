// Measures the running agent against this stack's floor (one WebKitGTK window, one static page),
// in the same run, under the test desktop (scripts/with-desktop.sh): memory of each process tree
// with the tray panel shown, with both windows shown and with both hidden; idle CPU over a chosen
// time, hidden and with the widget showing a tracked task; start to the first heartbeat with a stored
// session. Prints the figures side by side with their ratios. It measures; it asserts nothing.
//
//   agent_bench [--idle-seconds N] [--runs N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/refresh_token_store.h"
#include "e2e_support.h"
#include "mock_service.h"
#include "sni_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qm::test::run_command;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return qm::test::wait_until(done, std::chrono::ceil<std::chrono::seconds>(limit));
}

// Iterates the main context (the tray watcher answers on it) for a while.
void settle(std::chrono::milliseconds d) {
  wait_until([] { return false; }, d);
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  const auto up = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : up)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

// kB from smaps_rollup; 0 for a process that is gone.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

struct TreeFigures {
  double pss_mb = 0;
  int processes = 0;
  int threads = 0;
  std::string breakdown;  // one "name PSS threads" entry per process
};

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TreeFigures measure_tree(pid_t root) {
  TreeFigures f;
  for (pid_t p : tree(root)) {
    const double mb = pss_kb(p) / 1024.0;
    f.pss_mb += mb;
    ++f.processes;
    int threads = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++threads;
    f.threads += threads;
    char entry[96];
    std::snprintf(entry, sizeof entry, "%s%s %.0f MB %d thr", f.breakdown.empty() ? "" : ", ",
                  comm(p).c_str(), mb, threads);
    f.breakdown += entry;
  }
  return f;
}

// CPU seconds (user + system) of the tree so far.
double cpu_seconds(pid_t root) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15; ++i) {
      rest >> field;
      if (i == 14 || i == 15) total += std::stod(field) / tick;
    }
  }
  return total;
}

pid_t spawn(const std::string& binary, const std::vector<std::string>& args = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // WebKit's children notice their parent is gone by themselves; wait for them to go.
  settle(500ms);
  pid = -1;
}

std::string visible_windows(pid_t pid, const std::string& name) {
  return run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '" + name +
                     "' 2>/dev/null");
}

int lines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

constexpr const char* kBootstrap =
    R"({"user":{"id":"u1","display_name":"Ana Lima","email":"ana@example.com"},"role":"member",)"
    R"("team":{"id":"team-1","name":"Core","slug":"core"},"tasks":[],"team_snapshot":[]})";
constexpr const char* kBootstrapTracking =
    R"({"user":{"id":"u1","display_name":"Ana Lima","email":"ana@example.com"},"role":"member",)"
    R"("team":{"id":"team-1","name":"Core","slug":"core"},"tasks":[],"team_snapshot":[],)"
    R"("current":{"provider":"jira","external_id":"10001","external_key":"QM-12","title":"Fix the login",)"
    R"("url":null,"selected_at":"2026-01-01T09:00:00Z","paused_at":null,"active_seconds":0,"idle_seconds":0}})";

class Bench {
 public:
  Bench() {
    root_ = fs::temp_directory_path() / ("qm-agent-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("QUILLMARSH_API_URL", mock_.base_url().c_str(), 1);
    ::setenv("QUILLMARSH_SUPABASE_URL", mock_.base_url().c_str(), 1);
    using qm::mock::Reply;
    mock_.on("POST", "/api/auth/device/refresh",
             Reply::json(200, R"({"access_token":"access-1","expires_in":3600})"));
    mock_.on("POST", "/api/agent/heartbeat", Reply::json(200, "{}"));
    mock_.on("POST", "/api/tasks/clear", Reply::json(200, "{}"));
    mock_.on("GET", "/api/agent/bootstrap", Reply::json(200, kBootstrap));
    mock_.on("GET", "/api/agent/realtime-token",
             Reply::json(200, R"({"token":"rt","expires_at":4102444800,"user_id":"u1","team_id":"team-1"})"));
  }
  ~Bench() {
    stop(agent_);
    (void)qm::auth::delete_refresh_token();
    fs::remove_all(root_);
  }

  void signed_out() {
    (void)qm::auth::delete_refresh_token();
    fs::remove_all(root_ / "data");
  }

  void signed_in(bool widget_visible) {
    (void)qm::auth::write_refresh_token("refresh-1");
    const fs::path dir = root_ / "data" / "app.quillmarsh.agent";
    fs::create_directories(dir);
    std::ofstream(dir / "state.json")
        << "{\n  \"team_id\": \"team-1\",\n  \"widget_visible\": " << (widget_visible ? "true" : "false")
        << "\n}";
  }

  pid_t start_agent() {
    agent_ = spawn(std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent");
    return agent_;
  }
  void stop_agent() { stop(agent_); }

  qm::mock::MockService& mock() { return mock_; }
  pid_t agent() const { return agent_; }

 private:
  qm::mock::MockService mock_;
  fs::path root_;
  pid_t agent_ = -1;
};

struct Row {
  std::string name;
  double agent = 0, floor = 0;
  std::string unit;
};

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "agent_bench: run it inside scripts/with-desktop.sh\n");
    return 2;
  }
  qm::test::SniWatcher watcher;
  if (!watcher.start()) {
    std::fprintf(stderr, "agent_bench: cannot own the tray watcher's name\n");
    return 2;
  }
  Bench bench;
  std::vector<Row> rows;
  const auto settle_time = 4s;

  // The floor, shown, then idle.
  pid_t floor = spawn(std::string(QM_BINARY_DIR) + "/bench/agent/webkit_floor");
  wait_until([&] { return lines(visible_windows(floor, "^floor$")) == 1 && tree(floor).size() >= 3; });
  settle(settle_time);
  const TreeFigures floor_fig = measure_tree(floor);
  const double floor_cpu0 = cpu_seconds(floor);
  settle(std::chrono::seconds(idle_seconds));
  const double floor_cpu_h = (cpu_seconds(floor) - floor_cpu0) * 3600.0 / idle_seconds;
  stop(floor);

  // Signed out: the tray panel shows by itself.
  bench.signed_out();
  pid_t agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, "^Quillmarsh$")) >= 1; });
  settle(settle_time);
  const TreeFigures tray_fig = measure_tree(agent);
  bench.stop_agent();

  // Signed in with the widget shown, then the tray panel opened from the tray: both windows.
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1 && !watcher.item().empty(); });
  settle(settle_time);
  watcher.activate(1800, 1060);
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 2; }, 10s);
  settle(settle_time);
  const int both_visible = lines(visible_windows(agent, "."));
  const TreeFigures both_fig = measure_tree(agent);
  bench.stop_agent();

  // Signed in, nothing shown: idle CPU over the chosen time.
  bench.signed_in(false);
  agent = bench.start_agent();
  bench.mock().wait_for("/api/agent/heartbeat", 1, 30s);
  settle(settle_time);
  const TreeFigures hidden_fig = measure_tree(agent);
  const double cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  const double hidden_cpu_h = (cpu_seconds(agent) - cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();

  // Signed in, the widget showing a tracked task (its elapsed time and live dot): idle CPU.
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrapTracking));
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1; });
  settle(settle_time);
  const double widget_cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  const double widget_cpu_h = (cpu_seconds(agent) - widget_cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrap));

  // Start to the first heartbeat on the wire, stored session.
  std::vector<double> first_beat;
  for (int r = 0; r < runs; ++r) {
    bench.signed_in(false);
    bench.mock().clear_requests();
    const auto t0 = Clock::now();
    bench.start_agent();
    if (bench.mock().wait_for("/api/agent/heartbeat", 1, 30s))
      first_beat.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    bench.stop_agent();
  }

  rows.push_back({"PSS, tray panel shown, signed out", tray_fig.pss_mb, floor_fig.pss_mb, "MB"});
  rows.push_back({"PSS, both windows shown (" + std::to_string(both_visible) + " visible)", both_fig.pss_mb,
                  floor_fig.pss_mb, "MB"});
  rows.push_back({"PSS, windows hidden, signed in", hidden_fig.pss_mb, floor_fig.pss_mb, "MB"});
  rows.push_back(
      {"idle CPU, hidden, " + std::to_string(idle_seconds) + " s", hidden_cpu_h, floor_cpu_h, "s/h"});
  rows.push_back({"idle CPU, widget tracking a task, " + std::to_string(idle_seconds) + " s", widget_cpu_h,
                  floor_cpu_h, "s/h"});
  rows.push_back({"threads (agent process tree), tray shown", static_cast<double>(tray_fig.threads),
                  static_cast<double>(floor_fig.threads), ""});
  rows.push_back({"processes, both windows shown", static_cast<double>(both_fig.processes),
                  static_cast<double>(floor_fig.processes), ""});

  std::printf("%-48s %12s %12s %8s\n", "figure", "agent", "floor", "ratio");
  for (const auto& r : rows)
    std::printf("%-48s %9.1f %-2s %9.1f %-2s %7.2fx\n", r.name.c_str(), r.agent, r.unit.c_str(), r.floor,
                r.unit.c_str(), r.floor > 0 ? r.agent / r.floor : 0.0);
  std::printf("%-48s %9.3f s  (median of %zu runs", "start to first heartbeat, stored session",
              median(first_beat), first_beat.size());
  for (double d : first_beat) std::printf(" %.3f", d);
  std::printf(")\n\nby process:\n");
  for (const auto& [name, fig] : {std::pair{"floor", &floor_fig},
                                  {"tray shown", &tray_fig},
                                  {"both shown", &both_fig},
                                  {"hidden", &hidden_fig}})
    std::printf("  %-11s %s\n", name, fig->breakdown.c_str());
  return 0;
}
