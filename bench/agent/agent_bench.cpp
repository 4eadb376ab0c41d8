// Measures the running agent against this stack's floor (one WebKitGTK window, one static page),
// in the same run, under the test desktop (scripts/with-desktop.sh): memory of each process tree
// with the tray panel shown, with both windows shown and with both hidden; idle CPU over a chosen
// time, hidden and with the widget showing a tracked task; start to the first heartbeat with a
// stored session. Prints the figures side by side with their ratios; with --before, an earlier
// build of the agent goes through the same states in the same run, in a column of its own. It
// measures; it asserts nothing.
//
//   agent_bench [--idle-seconds N] [--runs N] [--before AGENT_BINARY] [--agent AGENT_BINARY]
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
#include <tuple>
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
  double floor_pss_mb = 0;  // the floor's, measured right after: other work on the machine shares
                            // the same libraries and moves both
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

  void use_binary(std::string path) { binary_ = std::move(path); }
  pid_t start_agent() {
    agent_ = spawn(binary_);
    return agent_;
  }
  void stop_agent() { stop(agent_); }

  qm::mock::MockService& mock() { return mock_; }
  pid_t agent() const { return agent_; }

 private:
  qm::mock::MockService mock_;
  fs::path root_;
  std::string binary_ = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  pid_t agent_ = -1;
};

struct AgentFigures {
  TreeFigures tray, both, hidden;
  int both_visible = 0;
  double hidden_cpu_h = 0, widget_cpu_h = 0;
  std::vector<double> first_beat;
};

pid_t start_floor(const std::vector<std::string>& args = {}) {
  const pid_t floor = spawn(std::string(QM_BINARY_DIR) + "/bench/agent/webkit_floor", args);
  wait_until([&] { return lines(visible_windows(floor, "^floor$")) == 1 && tree(floor).size() >= 3; });
  settle(4s);
  return floor;
}

double floor_pss_now() {
  pid_t floor = start_floor();
  const double mb = measure_tree(floor).pss_mb;
  stop(floor);
  return mb;
}

// Signed in, nothing shown: memory, then idle CPU over the chosen time.
std::pair<TreeFigures, double> measure_hidden(Bench& bench, int idle_seconds) {
  bench.signed_in(false);
  const pid_t agent = bench.start_agent();
  bench.mock().wait_for("/api/agent/heartbeat", 1, 30s);
  settle(4s);
  TreeFigures memory = measure_tree(agent);
  const double cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  const double cpu_h = (cpu_seconds(agent) - cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();
  memory.floor_pss_mb = floor_pss_now();
  return {memory, cpu_h};
}

// One agent binary through every state, against the same mock service and tray host.
AgentFigures measure_agent(Bench& bench, qm::test::SniWatcher& watcher, int idle_seconds, int runs) {
  AgentFigures out;
  const auto settle_time = 4s;
  // Signed out: the tray panel shows by itself.
  bench.signed_out();
  pid_t agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, "^Quillmarsh$")) >= 1; });
  settle(settle_time);
  out.tray = measure_tree(agent);
  bench.stop_agent();
  out.tray.floor_pss_mb = floor_pss_now();

  // Signed in with the widget shown, then the tray panel opened from the tray: both windows.
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1 && !watcher.item().empty(); });
  settle(settle_time);
  watcher.activate(1800, 1060);
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 2; }, 10s);
  settle(settle_time);
  out.both_visible = lines(visible_windows(agent, "."));
  out.both = measure_tree(agent);
  bench.stop_agent();
  out.both.floor_pss_mb = floor_pss_now();

  std::tie(out.hidden, out.hidden_cpu_h) = measure_hidden(bench, idle_seconds);

  // Signed in, the widget showing a tracked task (its elapsed time and live dot): idle CPU.
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrapTracking));
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1; });
  settle(settle_time);
  const double widget_cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  out.widget_cpu_h = (cpu_seconds(agent) - widget_cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrap));

  // Start to the first heartbeat on the wire, stored session.
  for (int r = 0; r < runs; ++r) {
    bench.signed_in(false);
    bench.mock().clear_requests();
    const auto t0 = Clock::now();
    bench.start_agent();
    if (bench.mock().wait_for("/api/agent/heartbeat", 1, 30s))
      out.first_beat.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    bench.stop_agent();
  }

  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60, runs = 5;
  // Columns: an earlier build first when given, then this build.
  std::vector<std::pair<std::string, std::string>> binaries;
  std::string agent_binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--before") binaries.emplace_back("before", argv[i + 1]);
    if (a == "--agent") agent_binary = argv[i + 1];
  }
  binaries.emplace_back("agent", agent_binary);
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

  // The floor, shown, then idle.
  pid_t floor = start_floor();
  const TreeFigures floor_fig = measure_tree(floor);
  const double floor_cpu0 = cpu_seconds(floor);
  settle(std::chrono::seconds(idle_seconds));
  const double floor_cpu_h = (cpu_seconds(floor) - floor_cpu0) * 3600.0 / idle_seconds;
  stop(floor);
  // The same floor with the agent's reporting page script in its page: that script's own share.
  floor = start_floor({"--script", std::string(QM_SOURCE_DIR) + "/src/reporting/page/dist/sentry-page.js"});
  const TreeFigures scripted_floor = measure_tree(floor);
  stop(floor);
  const double floor_after_script = floor_pss_now();

  std::vector<AgentFigures> agents;
  for (const auto& [label, binary] : binaries) {
    bench.use_binary(binary);
    agents.push_back(measure_agent(bench, watcher, idle_seconds, runs));
  }

  // Each of this build's WebKit levers left at WebKit's default in turn (the agent's
  // QUILLMARSH_WEBKIT_STOCK), hidden: what that lever alone is worth.
  const std::vector<std::string> levers{"pressure", "malloc", "gc"};
  std::vector<std::pair<TreeFigures, double>> stock;
  bench.use_binary(binaries.back().second);
  for (const auto& lever : levers) {
    ::setenv("QUILLMARSH_WEBKIT_STOCK", lever.c_str(), 1);
    stock.push_back(measure_hidden(bench, idle_seconds));
  }
  ::unsetenv("QUILLMARSH_WEBKIT_STOCK");

  // A PSS ratio is read against the floor measured right after that state; the floor column shows
  // the floor at the start.
  struct Row {
    std::string name, unit;
    double floor;
    std::function<double(const AgentFigures&)> value;
    std::function<double(const AgentFigures&)> paired_floor = nullptr;
  };
  const std::string idle = std::to_string(idle_seconds) + " s";
  const std::vector<Row> rows{
      {"PSS, tray panel shown, signed out", "MB", floor_fig.pss_mb, [](auto& a) { return a.tray.pss_mb; },
       [](auto& a) { return a.tray.floor_pss_mb; }},
      {"PSS, both windows shown", "MB", floor_fig.pss_mb, [](auto& a) { return a.both.pss_mb; },
       [](auto& a) { return a.both.floor_pss_mb; }},
      {"PSS, windows hidden, signed in", "MB", floor_fig.pss_mb, [](auto& a) { return a.hidden.pss_mb; },
       [](auto& a) { return a.hidden.floor_pss_mb; }},
      {"idle CPU, hidden, " + idle, "s/h", floor_cpu_h, [](auto& a) { return a.hidden_cpu_h; }},
      {"idle CPU, widget tracking a task, " + idle, "s/h", floor_cpu_h,
       [](auto& a) { return a.widget_cpu_h; }},
      {"threads (agent process tree), tray shown", "", static_cast<double>(floor_fig.threads),
       [](auto& a) { return static_cast<double>(a.tray.threads); }},
      {"processes, both windows shown", "", static_cast<double>(floor_fig.processes),
       [](auto& a) { return static_cast<double>(a.both.processes); }},
  };
  const auto ratio = [](double v, double floor) { return floor > 0 ? v / floor : 0.0; };

  std::printf("%-46s %12s", "figure", "floor");
  for (const auto& [label, binary] : binaries) std::printf(" %12s %7s", label.c_str(), "ratio");
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("%-46s %8.1f %-3s", r.name.c_str(), r.floor, r.unit.c_str());
    for (const auto& a : agents) {
      const double v = r.value(a);
      std::printf(" %8.1f %-3s %6.2fx", v, r.unit.c_str(),
                  ratio(v, r.paired_floor ? r.paired_floor(a) : r.floor));
    }
    std::printf("\n");
  }
  std::printf("%-46s %8.1f %-3s %8.1f %-3s %6.2fx\n", "PSS, floor with the reporting page script",
              floor_after_script, "MB", scripted_floor.pss_mb, "MB",
              ratio(scripted_floor.pss_mb, floor_after_script));
  std::printf("\nthis build, hidden, with one lever at WebKit's default (PSS, idle CPU over %s):\n",
              idle.c_str());
  for (std::size_t i = 0; i < levers.size(); ++i)
    std::printf("  %-9s %8.1f MB %6.2fx   %8.1f s/h %6.2fx\n", levers[i].c_str(), stock[i].first.pss_mb,
                ratio(stock[i].first.pss_mb, stock[i].first.floor_pss_mb), stock[i].second,
                ratio(stock[i].second, floor_cpu_h));
  std::printf("\nfloor PSS measured after each state:");
  for (const auto& a : agents)
    std::printf(" %.1f %.1f %.1f", a.tray.floor_pss_mb, a.both.floor_pss_mb, a.hidden.floor_pss_mb);
  std::printf(" MB\n");
  std::printf("\nstart to first heartbeat, stored session (median, then each run):\n");
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::printf("  %-7s %.3f s (", binaries[i].first.c_str(), median(agents[i].first_beat));
    for (double d : agents[i].first_beat) std::printf(" %.3f", d);
    std::printf(" )\n");
  }
  std::printf("\nby process:\n  %-18s %s\n  %-18s %s\n", "floor", floor_fig.breakdown.c_str(), "floor+script",
              scripted_floor.breakdown.c_str());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    const char* label = binaries[i].first.c_str();
    std::printf("  %-7s %-10s %s\n", label, "tray shown", a.tray.breakdown.c_str());
    std::printf("  %-7s %-10s %s (%d windows visible)\n", label, "both shown", a.both.breakdown.c_str(),
                a.both_visible);
    std::printf("  %-7s %-10s %s\n", label, "hidden", a.hidden.breakdown.c_str());
  }
  return 0;
}
