#include "mock_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/status_phrase.h"

namespace qm::mock {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else
      out += s[i];
  }
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ports whose digits read like a status the sign-in texts look for are never used.
bool port_is_clean(std::uint16_t port) {
  const std::string digits = std::to_string(port);
  return digits.find("401") == std::string::npos && digits.find("403") == std::string::npos &&
         digits.find("429") == std::string::npos;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.action = Action::drop;
  return r;
}

Reply Reply::truncate(int status, std::string body) {
  Reply r = json(status, std::move(body));
  r.action = Action::truncate;
  return r;
}

Reply Reply::never() {
  Reply r;
  r.action = Action::never;
  return r;
}

Reply Reply::endless(int status, std::string chunk) {
  Reply r = json(status, std::move(chunk));
  r.action = Action::endless;
  return r;
}

struct MockService::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Responder> scripts;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;
  Reply fallback = Reply::text(404, "");
  std::vector<RecordedRequest> recorded;

  struct Connection {
    int fd;
    std::thread thread;
  };
  std::list<Connection> connections;
  std::size_t accepted = 0;

  void bind_clean_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("mock service: socket failed");
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = 0;
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("mock service: bind failed");
      }
      const auto p = ntohs(addr.sin_port);
      if (!port_is_clean(p)) {
        ::close(fd);
        continue;
      }
      if (::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("mock service: listen failed");
      }
      listen_fd = fd;
      port = p;
      return;
    }
    throw std::runtime_error("mock service: no clean port found");
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard l(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted;
      connections.push_back({fd, {}});
      connections.back().thread = std::thread([this, fd] { serve(fd); });
    }
  }

  // Waits up to `d` (or for ever) unless the service stops first; true when it stopped.
  bool wait_or_stop(std::optional<std::chrono::milliseconds> d) {
    std::unique_lock l(mu);
    if (d) return cv.wait_for(l, *d, [this] { return stopping; });
    cv.wait(l, [this] { return stopping; });
    return true;
  }

  Reply pick(const RecordedRequest& req) {
    Responder responder;
    {
      std::lock_guard l(mu);
      const auto key = std::make_pair(req.method, req.path);
      if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
      }
      if (auto it = scripts.find(key); it != scripts.end())
        responder = it->second;
      else
        return fallback;
    }
    return responder(req);
  }

  // Reads one request from `fd` (with what is left in `buf`); false when the peer went away.
  static bool read_request(int fd, std::string& buf, RecordedRequest& req) {
    char chunk[16384];
    auto fill = [&]() {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string_view head(buf.data(), head_end);
    const auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buf.erase(0, head_end + 4);

    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        const size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
        buf.erase(0, le + 2);
        while (buf.size() < size + 2)
          if (!fill()) return false;
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      const size_t size = std::stoul(*cl);
      while (buf.size() < size)
        if (!fill()) return false;
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }
    return true;
  }

  // With a length the head announces it; without one the body is chunked.
  static std::string head_of(const Reply& r, std::optional<size_t> content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
    if (r.reason)
      head += *r.reason;
    else if (auto p = api::reason_phrase(r.status); p != "<unknown status code>")
      head += p;
    head += "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (content_length)
      head += "Content-Length: " + std::to_string(*content_length) + "\r\n\r\n";
    else
      head += "Transfer-Encoding: chunked\r\n\r\n";
    return head;
  }

  bool stopped() {
    std::lock_guard l(mu);
    return stopping;
  }

  void send_endless(int fd, const Reply& reply) {
    if (reply.body.empty() || !send_all(fd, head_of(reply, std::nullopt))) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
    const std::string chunk = size + reply.body + "\r\n";
    while (!stopped() && send_all(fd, chunk)) {
    }
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      RecordedRequest req;
      if (!read_request(fd, buf, req)) break;
      const bool close_after =
          req.header("Connection").has_value() && iequals(*req.header("Connection"), "close");
      {
        std::lock_guard l(mu);
        recorded.push_back(req);
      }
      cv.notify_all();
      Reply reply = pick(req);
      if (reply.delay.count() > 0 && wait_or_stop(reply.delay)) break;
      if (reply.action == Reply::Action::never) {
        wait_or_stop(std::nullopt);
        break;
      }
      if (reply.action == Reply::Action::drop) break;
      if (reply.action == Reply::Action::endless) {
        send_endless(fd, reply);
        break;
      }
      if (reply.action == Reply::Action::truncate) {
        send_all(fd, head_of(reply, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2));
        break;
      }
      if (!send_all(fd, head_of(reply, reply.body.size()) + reply.body) || close_after) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void stop() {
    std::list<Connection> conns;
    {
      std::lock_guard l(mu);
      if (stopping) return;
      stopping = true;
      for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    cv.notify_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard l(mu);
      conns.splice(conns.end(), connections);
    }
    for (auto& c : conns) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
    ::close(listen_fd);
  }
};

MockService::MockService() : impl_(std::make_unique<Impl>()) {
  impl_->bind_clean_port();
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

MockService::~MockService() {
  stop();
}

std::uint16_t MockService::port() const {
  return impl_->port;
}

std::string MockService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void MockService::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     Responder([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void MockService::on(std::string method, std::string path, Responder responder) {
  std::lock_guard l(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(responder);
}

void MockService::once(std::string method, std::string path, Reply reply) {
  std::lock_guard l(impl_->mu);
  impl_->once[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void MockService::set_default(Reply reply) {
  std::lock_guard l(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> MockService::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> MockService::requests(std::string_view path) const {
  std::lock_guard l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t MockService::count(std::string_view path) const {
  std::lock_guard l(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                [&](const auto& r) { return r.path == path; }));
}

std::optional<RecordedRequest> MockService::wait_for(std::string_view path, std::size_t n,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->cv.wait_for(l, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->recorded)
      if (r.path == path && ++seen == n) {
        found = r;
        return true;
      }
    return impl_->stopping;
  });
  return found;
}

std::size_t MockService::connection_count() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}

void MockService::clear_requests() {
  std::lock_guard l(impl_->mu);
  impl_->recorded.clear();
}

void MockService::stop() {
  impl_->stop();
}

}  // namespace qm::mock
