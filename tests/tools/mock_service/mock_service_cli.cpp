// The mock service as a program, for tests that are not C++ (the WebDriver tests in Node). It
// prints one JSON line, {"base_url": "...", "control_url": "..."}, and serves until its standard
// input closes (the test that started it ended) or it gets SIGTERM.
//
// The control address is a second loopback server:
//   GET  /requests[?path=P]  the recorded requests (of path P), oldest first
//   POST /on                 {"method","path","status","body"|"json","headers":[[k,v]],"once"}
//   POST /clear              forget the recorded requests
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "mock_service.h"

using nlohmann::json;
using qm::mock::MockService;
using qm::mock::RecordedRequest;
using qm::mock::Reply;

namespace {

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

}  // namespace

int main() {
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

  std::printf("%s\n",
              json{{"base_url", service.base_url()}, {"control_url", control.base_url()}}.dump().c_str());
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
