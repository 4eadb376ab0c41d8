// The mock service as a program, for tests that are not C++ (the WebDriver tests in Node) and
// for trying the agent by hand. `--help` prints how to start and script it (kUsage below).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo_team.h"
#include "mock_service.h"

using nlohmann::json;
using qm::mock::DemoTeam;
using qm::mock::MockService;
using qm::mock::RecordedRequest;
using qm::mock::Reply;

namespace {

constexpr const char* kUsage = R"usage(Usage: quillmarsh-mock-service [--help] [--demo TEAM_FILE]

A loopback HTTP server that plays the product API, the identity provider and the error-report
ingest for tests. It prints one JSON line with its two addresses,
  {"base_url":"http://127.0.0.1:PORT","control_url":"http://127.0.0.1:PORT"}
records every request to base_url and serves until its standard input closes or it gets SIGTERM
or SIGINT.

Every request to base_url answers 404 with an empty body until it is scripted at control_url:
  POST /on                  script the answer to one method and path (the query is ignored):
                              {"method":"POST","path":"/api/agent/heartbeat","status":200,"json":{}}
                            "json" answers that JSON; "body":"text" answers plain text instead;
                            "status" defaults to 200; "headers":[["Name","value"]] adds headers;
                            "once":true answers the next such request only (one-shot answers
                            are used in order, before the standing one)
  GET  /requests[?path=P]   the recorded requests (to path P), oldest first: method, target,
                            path, query, headers, body
  POST /clear               forget the recorded requests (the scripts stay)

In a shell (the service ends with the shell's copy of its input):
  coproc MOCK { quillmarsh-mock-service; }
  read -r addresses <&"${MOCK[0]}"
  base=$(sed 's/.*"base_url":"\([^"]*\)".*/\1/' <<<"$addresses")
  control=$(sed 's/.*"control_url":"\([^"]*\)".*/\1/' <<<"$addresses")
  curl -s "$control/on" -d '{"method":"GET","path":"/api/health","json":{"ok":true}}'
  curl -s "$base/api/health"
  curl -s "$control/requests?path=/api/health"
Point the agent at it with QUILLMARSH_API_URL=$base (and QUILLMARSH_SUPABASE_URL for the
identity provider).

--demo TEAM_FILE answers as the real service would for the made-up team of that file
(tests/tools/demo/team.json): sign-in with its credentials, bootstrap, tasks, stand-ups, the
realtime token, heartbeats and audit summaries, kept in memory while it runs. The line then also
holds "anon_key", the identity provider's key the agent must send. Scripting with /on still
overrides any answer. Two more control paths:
  GET  /demo/state          the team as the service holds it now, and what it counted
                            ("counts": sign_ins, heartbeats, audit_summaries, audit_events)
  POST /demo/teammate       moves a teammate: {"user_id":"u-ines","status":"away",
                            "away_reason":"lunch","task":"task-qm-14"} ("task":null ends the
                            teammate's task; keys left out stay as they are)
)usage";

json request_json(const RecordedRequest& r) {
  return {{"method", r.method}, {"target", r.target},   {"path", r.path},
          {"query", r.query},   {"headers", r.headers}, {"body", r.body}};
}

Reply script(MockService& service, const RecordedRequest& req) {
  const json spec = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!spec.is_object() || !spec.contains("method") || !spec.contains("path")) {
    return Reply::text(400, "expected {\"method\", \"path\", \"status\", \"body\" or \"json\"}");
  }
  try {
    Reply reply;
    const int status = spec.value("status", 200);
    if (spec.contains("json")) {
      reply = Reply::json(status, spec["json"].dump());
    } else {
      reply = Reply::text(status, spec.value("body", ""));
    }
    if (spec.contains("headers")) {
      for (auto& h : spec["headers"].get<std::vector<std::pair<std::string, std::string>>>()) {
        reply.headers.push_back(std::move(h));
      }
    }
    const std::string method = spec["method"].get<std::string>(), path = spec["path"].get<std::string>();
    if (spec.value("once", false)) {
      service.once(method, path, std::move(reply));
    } else {
      service.on(method, path, std::move(reply));
    }
  } catch (const json::exception& e) {
    return Reply::text(400, e.what());
  }
  return Reply::json(200, "{}");
}

// The team of a --demo file; fails with a message on stderr.
std::unique_ptr<DemoTeam> load_demo(const char* path) {
  std::ifstream in(path);
  const json data = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!in.is_open() || data.is_discarded()) {
    std::fprintf(stderr, "quillmarsh-mock-service: %s is not a readable JSON file\n", path);
    return nullptr;
  }
  try {
    return std::make_unique<DemoTeam>(data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarsh-mock-service: %s: %s\n", path, e.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<DemoTeam> demo;
  if (argc == 3 && std::strcmp(argv[1], "--demo") == 0) {
    demo = load_demo(argv[2]);
    if (!demo) return 2;
  } else if (argc > 1) {
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so only the wait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  MockService service;
  MockService control;
  control.on("GET", "/requests", [&](const RecordedRequest& req) {
    const auto path = req.query_param("path");
    json out = json::array();
    for (const auto& r : path ? service.requests(*path) : service.requests()) out.push_back(request_json(r));
    return Reply::json(200, out.dump());
  });
  control.on("POST", "/on", [&](const RecordedRequest& req) { return script(service, req); });
  control.on("POST", "/clear", [&](const RecordedRequest&) {
    service.clear_requests();
    return Reply::json(200, "{}");
  });

  json addresses = {{"base_url", service.base_url()}, {"control_url", control.base_url()}};
  if (demo) {
    demo->serve(service);
    demo->control(control);
    addresses["anon_key"] = demo->anon_key();
  }
  std::printf("%s\n", addresses.dump().c_str());
  std::fflush(stdout);

  // Ends on end of input or a stop signal, whichever comes first.
  const int sfd = [&] {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::thread([stop, w = fds[1]] {
      int sig = 0;
      sigwait(&stop, &sig);
      (void)::write(w, "x", 1);
    }).detach();
    return fds[0];
  }();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
  char buf[256];
  while (::poll(fds, 2, -1) >= 0) {
    if (fds[1].revents) break;
    if (fds[0].revents) {
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  control.stop();
  service.stop();
  return 0;
}
