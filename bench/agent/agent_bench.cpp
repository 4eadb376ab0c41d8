// Measures the running agent against this stack's floor (one WebKitGTK window, one static page),
// in the same run, under the test desktop (scripts/with-desktop.sh): memory of each process tree
// with the tray panel shown, with both windows shown and with both hidden; idle CPU over a chosen
// time, hidden and with the widget showing a tracked task; start to the first heartbeat with a
// stored session. The same states again on a composited desktop (xcompmgr in the same display)
// against the see-through floor (the floor with an RGBA visual and a transparent page), and this
// build with each lever that only GL painting reads left at WebKit's default. Then the team as it
// grows (10 to 2,000 teammates in the snapshot): the tray panel's time from its window's map to its
// last change on screen, its memory and idle CPU while shown; and, with the widget's team
// panel open, the web process's CPU per presence change on the team channel at 1, 10 and 100 a
// second. Each state is read once its processes have gone quiet (the pages loaded and painted).
// Prints the figures side by side with their ratios; with --before, an earlier build of the agent
// goes through the same states in the same run, in a column of its own. It measures; it asserts
// nothing.
//
//   agent_bench [--idle-seconds N] [--runs N] [--traffic-seconds N] [--before AGENT_BINARY|BUILD_DIR]
//               [--agent AGENT_BINARY|BUILD_DIR] [--skip plain,composited,team]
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

#include "auth/store/refresh_token_store.h"
#include "e2e_support.h"
#include "mock_service.h"
#include "sni_watcher.h"

// Last: Xlib defines short macro names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  int web_threads = 0;    // in the web processes alone
  std::string breakdown;  // one "name PSS threads" entry per process
};

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool is_web_process(pid_t p) {
  return comm(p).starts_with("WebKitWebProces");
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
    if (is_web_process(p)) f.web_threads += threads;
    char entry[96];
    std::snprintf(entry, sizeof entry, "%s%s %.0f MB %d thr", f.breakdown.empty() ? "" : ", ",
                  comm(p).c_str(), mb, threads);
    f.breakdown += entry;
  }
  return f;
}

// CPU seconds (user + system) of the tree so far, or of its web processes alone.
double cpu_seconds(pid_t root, bool web_only = false) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : tree(root)) {
    if (web_only && !is_web_process(p)) continue;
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

// Waits for the pages to have loaded and painted: a page at work keeps its processes busy, so the
// tree's CPU staying under 5 % of a core for two seconds in a row means it is done (the widget's
// live dot alone costs 1 to 4 %, with GL on a busy machine); at most 30 s.
void wait_quiet(pid_t root) {
  const auto t0 = Clock::now();
  double before = cpu_seconds(root);
  for (int quiet = 0; quiet < 2;) {
    if (Clock::now() - t0 > 30s) {
      std::printf("(%s did not go quiet within 30 s)\n", comm(root).c_str());
      return;
    }
    settle(1s);
    const double now = cpu_seconds(root);
    quiet = now - before < 0.05 ? quiet + 1 : 0;
    before = now;
  }
}

double web_pss_mb(pid_t root) {
  double mb = 0;
  for (pid_t p : tree(root))
    if (is_web_process(p)) mb += pss_kb(p) / 1024.0;
  return mb;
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

double ratio(double v, double floor) {
  return floor > 0 ? v / floor : 0.0;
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
  qm::test::TempDir root_{"qm-agent-bench"};
  std::string binary_ = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  pid_t agent_ = -1;
};

struct AgentFigures {
  TreeFigures tray, both, hidden;
  int both_visible = 0;
  double hidden_cpu_h = 0, widget_cpu_h = 0;
  std::vector<double> first_beat;
};

using Args = std::vector<std::string>;

pid_t start_floor(const Args& args = {}) {
  const pid_t floor = spawn(std::string(QM_BINARY_DIR) + "/bench/agent/webkit_floor", args);
  wait_until([&] { return lines(visible_windows(floor, "^floor$")) == 1 && tree(floor).size() >= 3; });
  wait_quiet(floor);
  return floor;
}

double floor_pss_now(const Args& floor_args) {
  pid_t floor = start_floor(floor_args);
  const double mb = measure_tree(floor).pss_mb;
  stop(floor);
  return mb;
}

// The floor shown, then idle: its memory and CPU per hour.
std::pair<TreeFigures, double> measure_floor(const Args& args, int idle_seconds) {
  pid_t floor = start_floor(args);
  const TreeFigures fig = measure_tree(floor);
  const double cpu0 = cpu_seconds(floor);
  settle(std::chrono::seconds(idle_seconds));
  const double cpu_h = (cpu_seconds(floor) - cpu0) * 3600.0 / idle_seconds;
  stop(floor);
  return {fig, cpu_h};
}

// Signed in, nothing shown: memory, then idle CPU over the chosen time.
std::pair<TreeFigures, double> measure_hidden(Bench& bench, int idle_seconds, const Args& floor_args) {
  bench.signed_in(false);
  const pid_t agent = bench.start_agent();
  bench.mock().wait_for("/api/agent/heartbeat", 1, 30s);
  wait_quiet(agent);
  TreeFigures memory = measure_tree(agent);
  const double cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  const double cpu_h = (cpu_seconds(agent) - cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();
  memory.floor_pss_mb = floor_pss_now(floor_args);
  return {memory, cpu_h};
}

// One agent binary through every state, against the same mock service and tray host; each PSS is
// followed by the floor's (with `floor_args`).
AgentFigures measure_agent(Bench& bench, qm::test::SniWatcher& watcher, int idle_seconds, int runs,
                           const Args& floor_args) {
  AgentFigures out;
  // Signed out: the tray panel shows by itself.
  bench.signed_out();
  pid_t agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, "^Quillmarsh$")) >= 1; });
  wait_quiet(agent);
  out.tray = measure_tree(agent);
  bench.stop_agent();
  out.tray.floor_pss_mb = floor_pss_now(floor_args);

  // Signed in with the widget shown, then the tray panel opened from the tray: both windows.
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1 && !watcher.item().empty(); });
  wait_quiet(agent);
  watcher.activate(1800, 1060);
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 2; }, 10s);
  wait_quiet(agent);
  out.both_visible = lines(visible_windows(agent, "."));
  out.both = measure_tree(agent);
  bench.stop_agent();
  out.both.floor_pss_mb = floor_pss_now(floor_args);

  std::tie(out.hidden, out.hidden_cpu_h) = measure_hidden(bench, idle_seconds, floor_args);

  // Signed in, the widget showing a tracked task (its elapsed time and live dot): idle CPU.
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrapTracking));
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1; });
  wait_quiet(agent);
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

// A child with its standard input and output on pipes, answering one line per line asked.
class LineChild {
 public:
  explicit LineChild(const Args& argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~LineChild() {
    if (to_) std::fclose(to_);  // the child ends at the end of its input
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  std::string read_line() {
    char buf[256];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return {};
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string ask(const std::string& line) {
    if (!to_) return {};
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The signed-in snapshot with the member and `teammates` others, all online.
std::string team_bootstrap(int teammates) {
  std::string rows;
  for (int i = 1; i <= teammates + 1; ++i) {
    char row[400];
    std::snprintf(
        row, sizeof row,
        R"(%s{"user_id":"u%d","display_name":"Mate %04d","email":"mate%d@example.test","role":"member",)"
        R"("status":"online","manual_status":null,"away_reason":null,)"
        R"("last_seen_at":"2099-01-01T00:00:00.000Z","current":null})",
        i == 1 ? "" : ",", i, i, i);
    rows += row;
  }
  return R"({"user":{"id":"u1","display_name":"Ana Lima","email":"ana@example.com"},"role":"member",)"
         R"("team":{"id":"team-1","name":"Core","slug":"core"},"tasks":[],"team_snapshot":[)" +
         rows + "]}";
}

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// Seconds from the map of the window `show` maps (the first of `windows` seen viewable that was not
// before) to the last change on screen among `windows`, once nothing changed for a second and a
// half; at most 20 s. The show and the map are left out: they take the same at any team size.
double map_to_last_change(Display* dpy, const std::vector<unsigned long>& windows,
                          const std::function<void()>& show) {
  auto old_handler = XSetErrorHandler(ignore_x_error);
  const auto viewable = [&](unsigned long w, XWindowAttributes& a) {
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  };
  std::vector<bool> shown_before;
  for (const unsigned long w : windows) {
    XWindowAttributes a{};
    shown_before.push_back(viewable(w, a));
  }
  show();
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> mapped;
  std::vector<std::string> seen(windows.size());
  auto last = t0;
  while (Clock::now() - t0 < 20s && (!mapped || Clock::now() - last < 1500ms)) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      XWindowAttributes a{};
      if (!viewable(windows[i], a)) continue;
      if (!mapped && !shown_before[i]) mapped = last = Clock::now();
      XImage* img = XGetImage(dpy, windows[i], 0, 0, a.width, a.height, AllPlanes, ZPixmap);
      if (!img) continue;
      std::string pixels(img->data, static_cast<std::size_t>(img->bytes_per_line) * img->height);
      XDestroyImage(img);
      if (pixels != seen[i]) {
        seen[i] = std::move(pixels);
        if (mapped) last = Clock::now();
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  XSetErrorHandler(old_handler);
  return mapped ? std::chrono::duration<double>(last - *mapped).count() : 0;
}

struct TeamFigures {
  int teammates = 0;
  double map_to_painted_s = 0, pss_mb = 0, shown_cpu_h = 0;
  // The widget with its team panel: closed, then open without traffic, then per change.
  double closed_cpu_h = 0, open_cpu_h = 0, web_pss_slope_mb_min = 0;
  std::vector<std::pair<int, double>> ms_per_change;  // rate a second, web-process CPU ms a change
  bool traffic = false;
};

std::vector<unsigned long> window_ids(pid_t pid) {
  std::vector<unsigned long> out;
  std::istringstream in(
      run_command("xdotool search --all --pid " + std::to_string(pid) + " --name . 2>/dev/null"));
  for (unsigned long id; in >> id;) out.push_back(id);
  return out;
}

TeamFigures measure_team(Bench& bench, qm::test::SniWatcher& watcher, Display* dpy, LineChild* channel,
                         int teammates, int idle_seconds, int traffic_seconds) {
  TeamFigures out;
  out.teammates = teammates;
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, team_bootstrap(teammates)));

  // The tray panel opened from the tray, signed in, the widget hidden.
  bench.signed_in(false);
  bench.mock().clear_requests();
  pid_t agent = bench.start_agent();
  bench.mock().wait_for("/api/agent/heartbeat", 1, 30s);
  wait_quiet(agent);
  const auto windows = window_ids(agent);
  out.map_to_painted_s = map_to_last_change(dpy, windows, [&] { watcher.activate(1800, 1060); });
  wait_quiet(agent);
  out.pss_mb = measure_tree(agent).pss_mb;
  const double cpu0 = cpu_seconds(agent);
  settle(std::chrono::seconds(idle_seconds));
  out.shown_cpu_h = (cpu_seconds(agent) - cpu0) * 3600.0 / idle_seconds;
  bench.stop_agent();

  // The widget shown; its team panel closed, then open; then presence changes on the team channel.
  if (!channel) return out;
  bench.signed_in(true);
  agent = bench.start_agent();
  wait_until([&] { return lines(visible_windows(agent, ".")) >= 1; });
  wait_quiet(agent);
  const auto per_hour = [&](double seconds) {
    const double c0 = cpu_seconds(agent);
    settle(std::chrono::seconds(traffic_seconds));
    return (cpu_seconds(agent) - c0) * 3600.0 / seconds;
  };
  out.closed_cpu_h = per_hour(traffic_seconds);
  const std::string widget = run_command("xdotool search --onlyvisible --pid " + std::to_string(agent) +
                                         " --name . 2>/dev/null | head -1");
  std::istringstream geometry(run_command("xdotool getwindowgeometry --shell " + widget));
  int width = 0;
  for (std::string kv; geometry >> kv;)
    if (kv.starts_with("WIDTH=")) width = std::stoi(kv.substr(6));
  run_command("xdotool mousemove --window " + widget.substr(0, widget.find('\n')) + " " +
              std::to_string(width - 62) + " 21 click 1");
  out.traffic = wait_until([&] { return std::atoi(channel->ask("joined").c_str()) >= 1; }, 20s);
  wait_quiet(agent);
  const double pss0 = web_pss_mb(agent);
  const auto open_t0 = Clock::now();
  out.open_cpu_h = per_hour(traffic_seconds);
  if (out.traffic) {
    const double idle_web_per_s = [&] {
      const double c0 = cpu_seconds(agent, true);
      settle(std::chrono::seconds(traffic_seconds));
      return (cpu_seconds(agent, true) - c0) / traffic_seconds;
    }();
    for (int rate : {1, 10, 100}) {
      const long sent0 = std::atol(channel->ask("sent").c_str());
      const double c0 = cpu_seconds(agent, true);
      const auto r0 = Clock::now();
      channel->ask("rate " + std::to_string(rate) + " " + std::to_string(teammates));
      settle(std::chrono::seconds(traffic_seconds));
      channel->ask("rate 0 0");
      settle(1s);  // the last changes reach the page
      const double spent = cpu_seconds(agent, true) - c0;
      const double elapsed = std::chrono::duration<double>(Clock::now() - r0).count();
      const long changes = std::atol(channel->ask("sent").c_str()) - sent0;
      out.ms_per_change.emplace_back(
          rate, changes > 0 ? (spent - idle_web_per_s * elapsed) * 1000.0 / static_cast<double>(changes) : 0);
    }
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - open_t0).count() / 60.0;
  out.web_pss_slope_mb_min = (web_pss_mb(agent) - pss0) / minutes;
  bench.stop_agent();
  bench.mock().on("GET", "/api/agent/bootstrap", qm::mock::Reply::json(200, kBootstrap));
  return out;
}

// A PSS ratio is read against the floor measured right after that state; the floor column shows
// the floor at the start.
void print_states(const std::string& title, const std::vector<std::pair<std::string, std::string>>& binaries,
                  const TreeFigures& floor_fig, double floor_cpu_h, const std::vector<AgentFigures>& agents,
                  int idle_seconds) {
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
      {"web-process threads, tray shown", "", static_cast<double>(floor_fig.web_threads),
       [](auto& a) { return static_cast<double>(a.tray.web_threads); }},
      {"web-process threads, both windows shown", "", static_cast<double>(floor_fig.web_threads),
       [](auto& a) { return static_cast<double>(a.both.web_threads); }},
      {"processes, both windows shown", "", static_cast<double>(floor_fig.processes),
       [](auto& a) { return static_cast<double>(a.both.processes); }},
  };
  std::printf("\n%s\n%-46s %12s", title.c_str(), "figure", "floor");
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
  std::printf("floor PSS measured after each state:");
  for (const auto& a : agents)
    std::printf(" %.1f %.1f %.1f", a.tray.floor_pss_mb, a.both.floor_pss_mb, a.hidden.floor_pss_mb);
  std::printf(" MB\nstart to first heartbeat, stored session (median, then each run):\n");
  for (std::size_t i = 0; i < agents.size(); ++i) {
    std::printf("  %-7s %.3f s (", binaries[i].first.c_str(), median(agents[i].first_beat));
    for (double d : agents[i].first_beat) std::printf(" %.3f", d);
    std::printf(" )\n");
  }
  std::printf("by process:\n  %-18s %s\n", "floor", floor_fig.breakdown.c_str());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    const char* label = binaries[i].first.c_str();
    std::printf("  %-7s %-10s %s\n", label, "tray shown", a.tray.breakdown.c_str());
    std::printf("  %-7s %-10s %s (%d windows visible)\n", label, "both shown", a.both.breakdown.c_str(),
                a.both_visible);
    std::printf("  %-7s %-10s %s\n", label, "hidden", a.hidden.breakdown.c_str());
  }
}

// One row a team size and build, the builds of a size next to each other.
void print_team(const std::vector<std::pair<std::string, std::string>>& binaries,
                const std::vector<std::vector<TeamFigures>>& teams, double floor_cpu_h) {
  if (teams.empty() || teams.front().empty()) return;
  std::printf(
      "\nThe team as it grows (ratios: to the same build with %d teammates; idle CPU to the floor's %.1f "
      "s/h)\n",
      teams.front().front().teammates, floor_cpu_h);
  std::printf("%-9s %-7s %17s %18s %18s\n", "teammates", "build", "map to painted", "PSS, tray shown",
              "idle CPU, shown");
  for (std::size_t row = 0; row < teams.front().size(); ++row)
    for (std::size_t b = 0; b < teams.size(); ++b) {
      const TeamFigures& small = teams[b].front();
      const TeamFigures& t = teams[b][row];
      std::printf("%-9d %-7s %8.0f ms %5.2fx %9.1f MB %+5.1f %9.1f s/h %5.2fx\n", t.teammates,
                  binaries[b].first.c_str(), t.map_to_painted_s * 1000,
                  ratio(t.map_to_painted_s, small.map_to_painted_s), t.pss_mb, t.pss_mb - small.pss_mb,
                  t.shown_cpu_h, ratio(t.shown_cpu_h, floor_cpu_h));
    }
  std::printf("%-9s %-7s %26s %18s %s\n", "teammates", "build", "widget team panel closed/open",
              "web PSS slope", "web-process CPU per presence change at 1, 10, 100 a second");
  for (std::size_t row = 0; row < teams.front().size(); ++row)
    for (std::size_t b = 0; b < teams.size(); ++b) {
      const TeamFigures& t = teams[b][row];
      std::printf("%-9d %-7s ", t.teammates, binaries[b].first.c_str());
      if (!t.traffic) {
        std::printf("(no team channel: localhost:3000 busy or not joined)\n");
        continue;
      }
      std::printf("%8.1f / %6.1f s/h %+5.1f s/h %+6.2f MB/min ", t.closed_cpu_h, t.open_cpu_h,
                  t.open_cpu_h - t.closed_cpu_h, t.web_pss_slope_mb_min);
      for (const auto& [rate, ms] : t.ms_per_change) std::printf(" %6.2f ms", ms);
      std::printf("\n");
    }
}

// The agent binary a path names: itself, or the one in a build folder.
std::string agent_in(const std::string& path) {
  return fs::is_directory(path) ? (fs::path(path) / "src/app/quillmarsh-agent").string() : path;
}

struct Options {
  int idle_seconds = 60, runs = 5, traffic_seconds = 20;
  std::string skip;
  // Columns: an earlier build first when given, then this build.
  std::vector<std::pair<std::string, std::string>> binaries;

  bool wanted(const char* part) const { return skip.find(part) == std::string::npos; }
};

Options read_options(int argc, char** argv) {
  Options o;
  std::string agent_binary = std::string(QM_BINARY_DIR) + "/src/app/quillmarsh-agent";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--idle-seconds") o.idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--runs") o.runs = std::atoi(argv[i + 1]);
    if (a == "--traffic-seconds") o.traffic_seconds = std::atoi(argv[i + 1]);
    if (a == "--before") o.binaries.emplace_back("before", agent_in(argv[i + 1]));
    if (a == "--agent") agent_binary = agent_in(argv[i + 1]);
    if (a == "--skip") o.skip = argv[i + 1];
  }
  o.binaries.emplace_back("agent", agent_binary);
  return o;
}

// Without a compositor, against the floor; the reporting page script's own share; and what each
// of this build's WebKit levers is worth.
void run_plain(const Options& o, Bench& bench, qm::test::SniWatcher& watcher) {
  const auto [floor_fig, floor_cpu_h] = measure_floor({}, o.idle_seconds);
  // The same floor with the agent's reporting page script in its page: that script's own share.
  pid_t floor =
      start_floor({"--script", std::string(QM_SOURCE_DIR) + "/src/reporting/page/dist/sentry-page.js"});
  const TreeFigures scripted_floor = measure_tree(floor);
  stop(floor);
  const double floor_after_script = floor_pss_now({});

  std::vector<AgentFigures> agents;
  for (const auto& [label, binary] : o.binaries) {
    bench.use_binary(binary);
    agents.push_back(measure_agent(bench, watcher, o.idle_seconds, o.runs, {}));
  }

  // Each of this build's WebKit levers left at WebKit's default in turn (the agent's
  // QUILLMARSH_WEBKIT_STOCK), hidden: what that lever alone is worth.
  const std::vector<std::string> levers{"pressure", "malloc", "gc"};
  std::vector<std::pair<TreeFigures, double>> stock;
  bench.use_binary(o.binaries.back().second);
  for (const auto& lever : levers) {
    ::setenv("QUILLMARSH_WEBKIT_STOCK", lever.c_str(), 1);
    stock.push_back(measure_hidden(bench, o.idle_seconds, {}));
  }
  ::unsetenv("QUILLMARSH_WEBKIT_STOCK");

  print_states("Without a compositor, against the floor", o.binaries, floor_fig, floor_cpu_h, agents,
               o.idle_seconds);
  std::printf("%-46s %8.1f %-3s %8.1f %-3s %6.2fx\n", "PSS, floor with the reporting page script",
              floor_after_script, "MB", scripted_floor.pss_mb, "MB",
              ratio(scripted_floor.pss_mb, floor_after_script));
  std::printf("  %-18s %s\n", "floor+script", scripted_floor.breakdown.c_str());
  std::printf("this build, hidden, with one lever at WebKit's default (PSS, idle CPU over %d s):\n",
              o.idle_seconds);
  for (std::size_t i = 0; i < levers.size(); ++i)
    std::printf("  %-9s %8.1f MB %6.2fx   %8.1f s/h %6.2fx\n", levers[i].c_str(), stock[i].first.pss_mb,
                ratio(stock[i].first.pss_mb, stock[i].first.floor_pss_mb), stock[i].second,
                ratio(stock[i].second, floor_cpu_h));
  std::fflush(stdout);
}

// xcompmgr in the same display, as desktops run a compositor; the see-through floor beside it.
void run_composited(const Options& o, Bench& bench, qm::test::SniWatcher& watcher) {
  pid_t compositor = spawn(run_command("command -v xcompmgr | tr -d '\\n'"));
  settle(1s);
  const Args see_through{"--see-through"};
  const auto [floor_fig, floor_cpu_h] = measure_floor(see_through, o.idle_seconds);
  std::vector<AgentFigures> agents;
  for (const auto& [label, binary] : o.binaries) {
    bench.use_binary(binary);
    agents.push_back(measure_agent(bench, watcher, o.idle_seconds, o.runs, see_through));
  }
  // This build's levers that only GL painting reads, each left at WebKit's default in turn.
  const std::vector<std::string> levers{"cpu-paint", "llvmpipe"};
  std::vector<AgentFigures> stock;
  for (const auto& lever : levers) {
    ::setenv("QUILLMARSH_WEBKIT_STOCK", lever.c_str(), 1);
    stock.push_back(measure_agent(bench, watcher, o.idle_seconds, 1, see_through));
  }
  ::unsetenv("QUILLMARSH_WEBKIT_STOCK");
  stop(compositor);
  print_states("With xcompmgr, against the see-through floor", o.binaries, floor_fig, floor_cpu_h, agents,
               o.idle_seconds);
  std::printf(
      "this build with one lever at WebKit's default (PSS tray shown, both shown; widget idle CPU over "
      "%d s; web-process threads, both shown):\n",
      o.idle_seconds);
  for (std::size_t i = 0; i < levers.size(); ++i) {
    const AgentFigures& a = stock[i];
    std::printf("  %-9s %8.1f MB %5.2fx %8.1f MB %5.2fx %8.1f s/h %6.2fx %4d\n", levers[i].c_str(),
                a.tray.pss_mb, ratio(a.tray.pss_mb, a.tray.floor_pss_mb), a.both.pss_mb,
                ratio(a.both.pss_mb, a.both.floor_pss_mb), a.widget_cpu_h, ratio(a.widget_cpu_h, floor_cpu_h),
                a.both.web_threads);
  }
  std::fflush(stdout);
}

// The team as it grows, with the team channel where the pages look for it.
void run_team(const Options& o, Bench& bench, qm::test::SniWatcher& watcher) {
  const auto [floor_fig, floor_cpu_h] = measure_floor({}, o.idle_seconds);
  Display* dpy = XOpenDisplay(nullptr);
  // The team channel: the test realtime service where the pages look for it.
  LineChild channel({"node", std::string(QM_SOURCE_DIR) + "/bench/agent/team_traffic.mjs"});
  const bool listening = channel.read_line() == "listening";
  if (listening) {
    ::setenv("QUILLMARSH_SUPABASE_URL", "http://localhost:3000", 1);
    ::setenv("QUILLMARSH_SUPABASE_ANON_KEY", "anon-bench", 1);  // without a key the pages stay off it
  }
  std::vector<std::vector<TeamFigures>> teams;
  for (const auto& [label, binary] : o.binaries) {
    bench.use_binary(binary);
    auto& team = teams.emplace_back();
    for (int teammates : {10, 100, 500, 2000})
      team.push_back(measure_team(bench, watcher, dpy, listening ? &channel : nullptr, teammates,
                                  o.idle_seconds, o.traffic_seconds));
  }
  print_team(o.binaries, teams, floor_cpu_h);
  XCloseDisplay(dpy);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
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
  std::printf("load average at start: %s", run_command("cut -d' ' -f1-3 /proc/loadavg").c_str());
  if (options.wanted("plain")) run_plain(options, bench, watcher);
  if (options.wanted("composited")) run_composited(options, bench, watcher);
  if (options.wanted("team")) run_team(options, bench, watcher);
  return 0;
}
