#include "api/http_client.h"

#include "api/service_reply.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/runtime.h"
#include "common/text.h"
#include "net/curl.h"
#include "net/redirect.h"
#include "net/url.h"
#include "wire/records.h"

namespace qm::api {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A header value without the optional white space around it (and a line end left behind).
std::string_view trim_ows(std::string_view s) {
  return text::trim_end(text::trim_start(s, " \t"), " \t\r\n");
}

// One request on the wire: the easy handle and what arrives for it. Reply fields are written by
// libcurl's callbacks on the strand and read by the sender only after `done`.
struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(const Strand& strand) : signal(strand, SteadyTime::max()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  net::Easy easy;
  std::string request_body;

  int status = 0;
  std::string reason;
  bool head_done = false;
  std::vector<Header> headers;
  std::string body;
  std::size_t max_body = 0;
  bool body_too_long = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  bool request_left = false;  // some of the request had been written when the transfer ended

  std::atomic<bool> done{false};
  // Never expires: cancelled when the transfer ends, which wakes the waiting sender. Keeping the
  // wait in asio's own timer queue means an io_context that shuts down destroys it (and the
  // coroutine behind it) instead of leaking it.
  asio::steady_timer signal;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply came before, or this is the first.
    t.headers.clear();
    t.head_done = false;
    t.reason.clear();
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        code = code * 10 + (rest[i] - '0');
      t.status = code;
      if (i < rest.size() && rest[i] == ' ') t.reason = std::string(rest.substr(i + 1));
    }
  } else if (line.empty()) {
    if (t.status >= 200) t.head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                           std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t.max_body - t.body.size()) {
    // A short count makes libcurl end the transfer with a write error.
    t.body_too_long = true;
    std::string().swap(t.body);
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// libcurl's multi handle for one io_context, kept as a service of that context so that it lives
// exactly as long as the context and is torn down with it. Everything that touches the multi
// handle runs on `strand`.
class CurlService : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit CurlService(asio::io_context& ctx)
      : asio::io_context::service(ctx), strand_(asio::make_strand(ctx)), timer_(strand_) {
    if (!net::curl_ready()) return;
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlService::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlService::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlService() override { teardown(); }

  bool ready() const { return multi_ != nullptr; }
  const Strand& strand() const { return strand_; }

  // Hooks every easy handle into the service's socket ownership.
  void adopt(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlService::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlService::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

  // Runs the transfer; returns once it has ended (t->done) or the wait was cancelled from outside.
  // GCC 12 mishandles non-trivial temporaries and by-value parameters around co_await, so the
  // transfer travels as a reference and a raw pointer, and the initiation is a named value.
  asio::awaitable<void> perform(const std::shared_ptr<Transfer>& t) {
    asio::error_code woken;  // operation_aborted is the normal wake-up
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    Transfer* raw = t.get();
    auto initiation = [this, raw](auto handler) {
      asio::dispatch(strand_, [this, raw, handler = std::move(handler)]() mutable {
        raw->signal.async_wait(std::move(handler));
        start(raw->shared_from_this());
      });
    };
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(initiation, token);
    if (!t->done.load()) {
      // Cancelled by the caller: take the handle out of the multi so nothing runs for it later.
      asio::dispatch(strand_, [this, raw] { abandon(raw->shared_from_this()); });
    }
  }

 private:
  struct Socket {
    Socket(const Strand& strand, int fd, bool owned) : sd(strand, fd), owned(owned) {}
    asio::posix::stream_descriptor sd;
    bool owned;  // opened by us for libcurl (closed by us); otherwise only watched
    int want = 0;
    bool reading = false;
    bool writing = false;
  };

  void shutdown() override { teardown(); }

  void teardown() {
    if (down_) return;
    down_ = true;
    asio::error_code ec;
    timer_.cancel();
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      t->easy.close();
    }
    transfers_.clear();
    if (multi_) curl_multi_cleanup(multi_);  // closes pooled connections through on_close_socket
    multi_ = nullptr;
    for (auto& [fd, s] : sockets_) {
      if (s->owned)
        s->sd.close(ec);
      else
        s->sd.release();
    }
    sockets_.clear();
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (down_ || !multi_ || curl_multi_add_handle(multi_, t->easy.get()) != CURLM_OK) {
      t->code = CURLE_FAILED_INIT;
      finish(*t);
      return;
    }
    transfers_.emplace(t->easy.get(), t);
  }

  void abandon(const std::shared_ptr<Transfer>& t) {
    auto it = transfers_.find(t->easy.get());
    if (it == transfers_.end() || it->second != t) return;
    curl_multi_remove_handle(multi_, t->easy.get());
    t->easy.close();
    transfers_.erase(it);
  }

  void finish(Transfer& t) {
    t.done.store(true);
    t.signal.cancel();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == transfers_.end()) continue;
      auto t = it->second;
      transfers_.erase(it);
      t->request_left = net::request_left(t->easy);
      // Released here, on the strand, so that libcurl never runs for it elsewhere.
      t->easy.close();
      t->code = code;
      finish(*t);
    }
  }

  // ---- libcurl callbacks (always called from inside a multi call, so on the strand) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* assigned) {
    auto* self = static_cast<CurlService*>(user);
    if (what == CURL_POLL_REMOVE)
      self->unwatch(fd);
    else
      self->watch(fd, what, assigned == nullptr);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlService*>(user);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](asio::error_code ec) {
      if (ec || self->down_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
    return 0;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlService*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      // A watched socket that libcurl closed behind our back; its number is free again.
      it->second->sd.release();
      self->sockets_.erase(it);
    }
    try {
      self->sockets_.emplace(fd, std::make_shared<Socket>(self->strand_, fd, true));
    } catch (const std::exception&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<CurlService*>(user);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      auto s = it->second;
      self->sockets_.erase(it);
      asio::error_code ec;
      if (s->owned) {
        s->sd.close(ec);
        return 0;
      }
      s->sd.release();
    }
    return ::close(fd);
  }

  void watch(curl_socket_t fd, int what, bool fresh) {
    std::shared_ptr<Socket> s;
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      if (fresh && !it->second->owned) {
        it->second->sd.release();
        sockets_.erase(it);
      } else {
        s = it->second;
      }
    }
    if (!s) {
      try {
        s = std::make_shared<Socket>(strand_, fd, false);
      } catch (const std::exception&) {
        return;  // libcurl's own time-out ends the transfer
      }
      sockets_.emplace(fd, s);
    }
    curl_multi_assign(multi_, fd, s.get());
    s->want = what;
    arm(fd, s);
  }

  void unwatch(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    auto s = it->second;
    s->want = 0;
    if (s->owned) {
      asio::error_code ec;
      s->sd.cancel(ec);  // stays ours until libcurl closes it
    } else {
      s->sd.release();
      sockets_.erase(it);
    }
  }

  bool current(curl_socket_t fd, const std::shared_ptr<Socket>& s) const {
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second == s;
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, fd, s](asio::error_code ec) { ready(fd, s, ec, CURL_CSELECT_IN); });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, fd, s](asio::error_code ec) { ready(fd, s, ec, CURL_CSELECT_OUT); });
    }
  }

  void ready(curl_socket_t fd, const std::shared_ptr<Socket>& s, asio::error_code ec, int direction) {
    (direction == CURL_CSELECT_IN ? s->reading : s->writing) = false;
    if (down_ || !current(fd, s)) return;
    if (ec == asio::error::operation_aborted) {
      // Cancelled by a REMOVE; libcurl may have asked for the socket again meanwhile.
      arm(fd, s);
      return;
    }
    const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(s->want & wanted)) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, ec ? CURL_CSELECT_ERR : direction, &running);
    collect_done();
    if (current(fd, s)) arm(fd, s);
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool down_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

asio::io_context::id CurlService::id;

struct Origin {
  std::string scheme, host;
  int port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const net::Url& url) {
  return Origin{url.scheme(), text::ascii_lower(url.host()), url.port()};
}

}  // namespace

Result<void> check_secure_url(std::string_view url) {
  if (const auto parsed = net::Url::parse(url)) {
    const Origin origin = origin_of(*parsed);
    if (origin.scheme == "https" && !origin.host.empty()) return {};
    if (origin.scheme == "http" && net::may_use_plain_http(origin.host)) return {};
  }
  return fail("refusing the address " + std::string(url) +
              ": plain http goes only to this machine (127.0.0.1, localhost or [::1]); use https");
}

namespace {

bool header_is(const Header& h, std::string_view lower_name) {
  return text::ascii_lower(h.first) == lower_name;
}

// Headers that prove who is asking: none of them may follow a redirect to another origin.
bool is_credential_header(const Header& h) {
  const std::string name = text::ascii_lower(h.first);
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" || name == "apikey";
}

std::string curl_failure(const Transfer& t) {
  if (t.body_too_long) return fmt::format("the reply body is longer than the limit of {} bytes", t.max_body);
  if (t.errbuf[0] != '\0') return t.errbuf;
  return curl_easy_strerror(t.code);
}

// Reason phrases are echoed into error texts and logs; keep them to printable ASCII.
std::string escape_phrase(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

struct Setup {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  const std::optional<std::string>* body;
};

bool configure(CurlService& svc, Transfer& t, const Setup& s, const HttpOptions& options,
               std::chrono::milliseconds remaining) {
  if (!t.easy) return false;
  CURL* e = t.easy.get();
  bool ok = net::apply_transfer_options(
      t.easy, {.user_agent = options.user_agent ? options.user_agent->c_str() : nullptr,
               .timeout = std::max(std::chrono::milliseconds(1), remaining)});
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, s.url.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PRIVATE, &t);
  t.max_body = options.max_body_bytes;

  ok = ok && t.easy.add_header("Accept: */*");
  // No "Expect: 100-continue" round trip for larger bodies.
  ok = ok && t.easy.add_header("Expect:");
  for (const auto& [name, value] : s.headers) {
    const std::string line = name + ": " + value;
    ok = ok && t.easy.add_header(line.c_str());
  }

  if (s.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (s.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (s.method != "POST") set(CURLOPT_CUSTOMREQUEST, s.method.c_str());
    if (*s.body || s.method == "POST") {
      t.request_body = s.body->value_or("");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
      set(CURLOPT_POSTFIELDS, t.request_body.c_str());
    }
  }
  svc.adopt(e);
  return ok;
}

}  // namespace

// ---- texts and encodings --------------------------------------------------------------------

std::string with_query(std::string url, const QueryPairs& pairs) {
  if (pairs.empty()) return url;
  url += '?';
  url += wire::query_string(pairs);
  return url;
}

namespace {

// A URL as an error text shows it: a search for megabytes of text is not handed back whole, to the
// page or into the log.
std::string shown_url(std::string_view url) {
  constexpr std::size_t kShown = 256;
  if (url.size() <= kShown) return std::string(url);
  const std::string_view head = text::first_chars(url, kShown);
  return fmt::format("{}...({} more bytes)", head, url.size() - head.size());
}

}  // namespace

Error send_error(std::string_view url, std::string cause, int transport_code) {
  Error e(fmt::format("error sending request for url ({})", shown_url(url)),
          ErrorCode::unsent(transport_code));
  e.caused_by(std::move(cause));
  return e;
}

Error status_error(const Response& response) {
  const char* prefix = response.status < 500 ? "HTTP status client error" : "HTTP status server error";
  const std::string reason = response.server_reason ? escape_phrase(*response.server_reason)
                                                    : std::string(reason_phrase(response.status));
  return Error(
      fmt::format("{} ({} {}) for url ({})", prefix, response.status, reason, shown_url(response.url)),
      reply_code(response));
}

ErrorCode reply_code(const Response& response) {
  return ErrorCode::http(response.status, wire::api_error_code(response.text()).value_or(""));
}

bool request_left(const Error& error) {
  return error.unsent() && net::sent_before_failing(error.code()->value);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // The preferred form only ("Sun, 06 Nov 1994 08:49:37 GMT"), which every current server sends;
  // read by hand, since strptime's names follow the process's locale.
  text = trim_ows(text);
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned n = 0;
    for (char c : text.substr(at, len)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  const auto month = kMonths.find(text.substr(8, 3));
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute || !second)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                                         std::chrono::day(*day)};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::optional<std::chrono::seconds> retry_after(const Response& response) {
  const auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  const std::string_view v = trim_ows(*value);
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything past a day is as good as a day; the caller bounds it further.
    constexpr std::int64_t kDay = 86400;
    std::int64_t n = 0;
    for (char c : v) n = std::min(kDay, n * 10 + (c - '0'));
    return std::chrono::seconds(n);
  }
  const auto until = parse_http_date(v);
  if (!until) return std::nullopt;
  // A date is the service's own time: measured from its Date, so a local clock that is off does
  // not stretch or cancel the wait.
  const auto date = response.header("date");
  const auto from = date ? parse_http_date(*date) : std::nullopt;
  const auto wait = *until - from.value_or(std::chrono::system_clock::now());
  return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(wait));
}

Error body_error(std::string cause) {
  Error e("request or response body error");
  e.caused_by(std::move(cause));
  return e;
}

Error decode_error(const Error& reading_failure) {
  Error e("error decoding response body");
  e.caused_by(reading_failure.text());
  return e;
}

Error redirect_error(std::string_view url, std::string cause) {
  Error e(fmt::format("error following redirect for url ({})", shown_url(url)));
  e.caused_by(std::move(cause));
  return e;
}

namespace detail {

Result<std::optional<RedirectStep>> plan_redirect(std::string_view current_url, std::string_view method,
                                                  bool has_body, int status, std::string_view location) {
  const auto here = net::Url::parse(current_url);
  if (!here) return std::optional<RedirectStep>();
  const auto next = here->resolve(location);
  if (!next) return std::optional<RedirectStep>();
  if (const auto refused = net::refused_hop(*here, *next))
    return fail(redirect_error(current_url, std::string(*refused)));

  RedirectStep step{next->to_string(), std::string(method), has_body, origin_of(*next) != origin_of(*here)};
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") step.method = "GET";
    step.keep_body = false;
  } else if (step.drop_credentials && has_body) {
    // 307/308 re-send the body; a body may hold a password or a refresh token, so it only ever
    // goes to the origin it was written for.
    return fail(redirect_error(current_url, "redirect would re-send the request body to another origin"));
  }
  return std::optional<RedirectStep>(std::move(step));
}

}  // namespace detail

// ---- Response -------------------------------------------------------------------------------

std::optional<std::string_view> Response::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_case_name) return value;
  return std::nullopt;
}

std::string Response::status_text() const {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string Response::text() const {
  return body_ok ? text::utf8_lossy(body) : std::string();
}

Result<std::string_view> Response::bytes() const {
  if (!body_ok) return fail(body_error(body_failure));
  return std::string_view(body);
}

// ---- HttpClient -----------------------------------------------------------------------------

Result<HttpClient> HttpClient::create(Runtime& runtime, HttpOptions options) {
  return create(runtime.context(), std::move(options));
}

Result<HttpClient> HttpClient::create(asio::io_context& context, HttpOptions options) {
  try {
    if (!asio::use_service<CurlService>(context).ready()) return fail("builder error");
  } catch (const std::exception& e) {
    return fail(Error("builder error").caused_by(e.what()));
  }
  return HttpClient(context, std::move(options));
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) const {
  // Copied before the first wait, so the handle may go away while the request is in flight.
  const HttpOptions options = options_;
  auto& svc = asio::use_service<CurlService>(*context_);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  Setup hop{std::move(request.method), std::move(request.url), std::move(request.headers), &request.body};
  unsigned followed = 0;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      co_return fail(send_error(hop.url, "operation timed out", CURLE_OPERATION_TIMEDOUT));

    auto t = std::make_shared<Transfer>(svc.strand());
    if (!configure(svc, *t, hop, options, remaining))
      co_return fail(send_error(hop.url, "the request could not be set up", CURLE_FAILED_INIT));
    co_await svc.perform(t);
    if (!t->done.load()) co_return fail(send_error(hop.url, "request cancelled", CURLE_ABORTED_BY_CALLBACK));
    if (!t->head_done)
      // The code also keeps whether the request had gone out: the service may then have it.
      co_return fail(
          send_error(hop.url, curl_failure(*t),
                     net::no_reply_code(t->code != CURLE_OK ? t->code : CURLE_GOT_NOTHING, t->request_left)));

    Response r;
    r.status = t->status;
    if (!t->reason.empty() && t->reason != reason_phrase(t->status)) r.server_reason = t->reason;
    r.url = hop.url;
    r.headers = std::move(t->headers);
    r.body = std::move(t->body);
    if (t->code != CURLE_OK) {
      r.body_ok = false;
      r.body_failure = curl_failure(*t);
      r.body.clear();
    }

    const auto location = r.header("location");
    if (!net::is_followed_redirect(r.status) || !location) co_return r;
    auto step = detail::plan_redirect(hop.url, hop.method, hop.body && *hop.body, r.status, *location);
    if (!step) co_return fail(step.error());
    if (!*step) co_return r;  // a Location we cannot read is not followed
    if (followed >= options.max_redirects) co_return fail(redirect_error(hop.url, "too many redirects"));

    static const std::optional<std::string> kNoBody;
    if (!(*step)->keep_body) {
      hop.body = &kNoBody;
      std::erase_if(hop.headers, [](const Header& h) { return header_is(h, "content-type"); });
    }
    if ((*step)->drop_credentials) std::erase_if(hop.headers, is_credential_header);
    hop.method = (*step)->method;
    ++followed;
    hop.url = std::move((*step)->url);
  }
}

}  // namespace qm::api
