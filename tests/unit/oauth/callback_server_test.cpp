#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

using asio::ip::tcp;

TEST(CallbackQueryTest, PicksTheCodeOrTheMessage) {
  struct Case {
    const char* path;
    CallbackOutcome outcome;
  };
  const Case cases[] = {
      {"/callback", std::monostate{}},
      {"/callback?", std::monostate{}},
      {"/callback?state=1&&x", std::monostate{}},
      {"/callback?code=abc", CallbackCode{"abc"}},
      {"/callback?code=", CallbackCode{""}},
      {"/callback?code", CallbackCode{""}},
      {"/callback?code=a&code=b", CallbackCode{"b"}},
      {"/callback?error=denied&code=c", CallbackCode{"c"}},
      {"/callback?error=a&error_description=b", CallbackError{"b"}},
      {"/callback?error_description=b&error=a", CallbackError{"b"}},
      {"/callback?error=a&error=b", CallbackError{"a"}},
      {"/callback?error_description=x&error_description=y", CallbackError{"y"}},
      {"/callback?error=a%20b+c", CallbackError{"a b+c"}},
      {"/callback?error=100%zz%4", CallbackError{"100%zz%4"}},
      {"/callback?error=%C3%A9", CallbackError{"\xC3\xA9"}},
      {"/callback?error=%FF%41", CallbackError{"%FF%41"}},  // not UTF-8 once decoded: kept as sent
      {"/callback?Code=x", std::monostate{}},
      {"/callback?a=1=2&code=%3D", CallbackCode{"="}},
  };
  for (const auto& c : cases) {
    const CallbackOutcome got = parse_callback_query(c.path);
    EXPECT_EQ(got.index(), c.outcome.index()) << c.path;
    if (auto* code = std::get_if<CallbackCode>(&got)) {
      EXPECT_EQ(code->code, std::get<CallbackCode>(c.outcome).code) << c.path;
    }
    if (auto* err = std::get_if<CallbackError>(&got)) {
      EXPECT_EQ(err->message, std::get<CallbackError>(c.outcome).message) << c.path;
    }
  }
}

std::string body_of(const std::string& reply) {
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

TEST(ResultPagesTest, RepliesAreCompleteAndUseCrLf) {
  for (const std::string& reply : {render_success_page(), render_error_page("x")}) {
    const std::string body = body_of(reply);
    EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"),
              std::string::npos);
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (reply[i] == '\n') {
        ASSERT_TRUE(i > 0 && reply[i - 1] == '\r') << "bare LF at " << i;
      }
    }
    EXPECT_EQ(reply.find("<script"), std::string::npos);
    EXPECT_EQ(reply.find("{{"), std::string::npos);  // every placeholder filled
    EXPECT_NE(reply.find("max-width: 440px"), std::string::npos);
  }
  EXPECT_TRUE(render_success_page().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(render_success_page().find("<title>Quillmarsh — Signed in</title>"), std::string::npos);
  EXPECT_TRUE(render_error_page("x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(ResultPagesTest, SuccessPageNamesThisPlatformsCloseTabKey) {
  const std::string page = render_success_page();
  EXPECT_NE(page.find("You can close this tab with<kbd>Ctrl+W</kbd>"), std::string::npos);
  EXPECT_EQ(page.find("\u2318"), std::string::npos);  // the command key of another platform
}

TEST(ResultPagesTest, ErrorPageShowsTheMessageAsText) {
  const std::string reply = render_error_page("<img src=x onerror=\"a()\"> & 'q' &amp;");
  EXPECT_NE(reply.find("&lt;img src=x onerror=&quot;a()&quot;&gt; &amp; 'q' &amp;amp;"), std::string::npos);
  EXPECT_EQ(reply.find("<img"), std::string::npos);
  EXPECT_EQ(reply.find("{{MESSAGE}}"), std::string::npos);
  // A message that looks like the placeholder is inserted once, not expanded again.
  EXPECT_NE(render_error_page("{{MESSAGE}}").find("{{MESSAGE}}"), std::string::npos);
}

constexpr std::string_view kState = "Vq3dS9-x_k2LmN0pQrStUvWxYz0123456789abcdEFG";

// The server on a real loopback listener, one io thread, time from a manual clock.
class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] { listener_.close(); });
    clock_->advance(std::chrono::hours(1));  // wake leftover read limits so nothing is left waiting
    work_.reset();
    io_thread_.join();
  }

  std::future<Result<std::string>> serve() {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    asio::co_spawn(io_, serve_oauth_callback(listener_, clock_, std::string(kState)),
                   [done](std::exception_ptr, Result<std::string> r) { done->set_value(std::move(r)); });
    return result;
  }

  // A connection to the server. A reply that never comes ends the read after 30 s with what
  // arrived, so a server that does not answer fails the test instead of hanging it.
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    const timeval guard{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return socket;
  }
  // Sends `request` and reads the reply to its end.
  std::string exchange(const std::string& request) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(request));
    return read_all(socket);
  }
  static std::string read_all(tcp::socket& socket) {
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(socket.native_handle(), buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<std::size_t>(n));
    return reply;
  }
  // Waits until the server has read everything this client sent: the client's bytes are all
  // acknowledged and the server's end of the connection holds none unread (its receive queue in
  // /proc/net/tcp). Returns early once the connection is no longer established.
  static void wait_until_read(tcp::socket& client) {
    for (;;) {
      tcp_info info{};
      socklen_t size = sizeof info;
      if (::getsockopt(client.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
          info.tcpi_state != TCP_ESTABLISHED)
        return;
      if (info.tcpi_unacked == 0) break;
      std::this_thread::yield();
    }
    const auto hex_endpoint = [](const tcp::endpoint& e) {
      char out[32];
      std::snprintf(out, sizeof out, "0100007F:%04X", e.port());
      return std::string(out);
    };
    const std::string server_side = hex_endpoint(client.remote_endpoint());
    const std::string client_side = hex_endpoint(client.local_endpoint());
    for (;;) {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      std::getline(table, line);  // column names
      bool established = false;
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local != server_side || remote != client_side) continue;
        if (state != "01" || queues.ends_with(":00000000")) return;
        established = true;
      }
      if (!established) return;
      std::this_thread::yield();
    }
  }
  // The browser's return: the redirect target with the sign-in's state, and what the service adds.
  static std::string callback(const std::string& query) {
    return get("/callback?state=" + std::string(kState) + "&" + query);
  }
  static std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
  }

  asio::io_context io_;
  asio::io_context client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor listener_{io_};
  std::uint16_t port_ = 0;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::thread io_thread_;
};

constexpr std::string_view kEmptyBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(CallbackServerTest, OtherPathsAndEmptyCallbacksKeepItWaitingUntilACodeArrives) {
  auto result = serve();
  const std::string not_found = exchange(get("/favicon.ico"));
  EXPECT_EQ(not_found, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The path is "/callback" exactly: case-sensitive, nothing more before the query.
  for (const char* other : {"/Callback?code=x", "/callbackEVIL?code=x", "/callback/x?code=x",
                            "/callback.html?code=x", "/x/callback?code=x"})
    EXPECT_EQ(exchange(get(other)), not_found) << other;
  EXPECT_EQ(exchange(get("/callback")), kEmptyBadRequest);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(exchange(callback("code=the%2Fcode")), render_success_page());
  auto code = result.get();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "the/code");
}

TEST_F(CallbackServerTest, ProviderErrorShowsTheErrorPageAndEndsWithTheMessage) {
  auto result = serve();
  const std::string reply = exchange(callback("error=access_denied&error_description=%3Cb%3ENo%3C%2Fb%3E"));
  EXPECT_EQ(reply, render_error_page("<b>No</b>"));
  EXPECT_NE(reply.find("&lt;b&gt;No&lt;/b&gt;"), std::string::npos);
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "<b>No</b>");
}

// Anyone on this machine can reach the port. A callback without this sign-in's state, or with
// another, gets the error page with a text of our own and never ends the wait.
TEST_F(CallbackServerTest, CallbackWithoutTheSignInsStateIsRefusedAndTheWaitGoesOn) {
  auto result = serve();
  const std::string state(kState);
  const std::string forged[] = {
      "/callback?error=access_denied&error_description=Forged",
      "/callback?code=forged",
      "/callback?state=&error_description=Forged",
      "/callback?state=wrong&code=forged",
      "/callback?state=" + state.substr(0, state.size() - 1) + "&code=forged",
      "/callback?state=" + state + "A&code=forged",
      "/callback?state=" + state + "&state=wrong&code=forged",  // the last state counts
      "/callback?State=" + state + "&code=forged",
  };
  for (const auto& target : forged) {
    const std::string reply = exchange(get(target));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html")) << target;
    EXPECT_EQ(reply.find("Forged"), std::string::npos) << target;
    EXPECT_EQ(reply.find("forged"), std::string::npos) << target;
  }
  // The sign-in's own browser still ends it: none of the above did.
  EXPECT_EQ(exchange(get("/callback?code=real&state=" + state)), render_success_page());
  EXPECT_EQ(result.get().value_or(""), "real");
}

TEST_F(CallbackServerTest, SilentConnectionIsClosedAfterFiveSecondsWithoutAReply) {
  auto result = serve();
  tcp::socket silent = connect();
  // Wait until the server is in its read (its limit is a sleeper on the clock).
  while (clock_->sleepers() == 0) std::this_thread::yield();
  clock_->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(clock_->sleepers(), 1u);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(read_all(silent), "");

  EXPECT_EQ(exchange(callback("code=later")), render_success_page());
  EXPECT_EQ(result.get().value(), "later");
}

// A request whose head arrives in pieces is read to the end of its head; the code is never cut.
TEST_F(CallbackServerTest, RequestSplitAcrossSegmentsIsReadWhole) {
  auto result = serve();
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer("GET /callback?state=" + std::string(kState) + "&code=ab"));
  wait_until_read(socket);
  asio::write(socket, asio::buffer(std::string_view("cd HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  wait_until_read(socket);
  asio::write(socket, asio::buffer(std::string_view("\r\n")));
  EXPECT_EQ(read_all(socket), render_success_page());
  auto code = result.get();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "abcd");
}

// A head longer than 2048 bytes is refused whole (never taken in part), and so is one that ends
// before its blank line; the wait goes on.
TEST_F(CallbackServerTest, HeadOverTheLimitOrCutShortIsRefusedAndTheWaitGoesOn) {
  auto result = serve();
  // 2048 bytes without the blank line that ends a head.
  const std::string over = "GET /callback?code=" + std::string(2048 - 19 - 11, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(over.size(), 2048u);
  EXPECT_EQ(exchange(over), kEmptyBadRequest);
  {
    tcp::socket cut = connect();
    asio::write(cut, asio::buffer(std::string_view("GET /callback?code=cut HTTP/1.1\r\n")));
    cut.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(cut), "");
  }
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::string prefix = "GET /callback?state=" + std::string(kState) + "&code=";
  const std::string code(2048 - prefix.size() - 13, 'b');
  const std::string fits = prefix + code + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(fits.size(), 2048u);
  EXPECT_EQ(exchange(fits), render_success_page());
  EXPECT_EQ(result.get().value_or(""), code);
}

// Idle connections (a browser's speculative ones, or anyone's) never keep the callback waiting:
// it is answered at once, with no time passing on the clock.
TEST_F(CallbackServerTest, IdleConnectionsDoNotDelayTheCallback) {
  auto result = serve();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connect());
  ASSERT_EQ(exchange(callback("code=now")), render_success_page());
  EXPECT_EQ(result.get().value_or(""), "now");
  // The wait is over: the idle connections are closed without a reply.
  for (auto& s : idle) EXPECT_EQ(read_all(s), "");
}

// More idle connections than are read at once: the oldest are closed, the newest still served.
TEST_F(CallbackServerTest, ManyIdleConnectionsCloseTheOldest) {
  auto result = serve();
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect());
  // The first eight give way to the connections after the 32nd.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_all(idle[i]), "") << i;
  EXPECT_EQ(exchange(callback("code=late")), render_success_page());
  EXPECT_EQ(result.get().value_or(""), "late");
}

// A flood of idle connections gives way among itself: the browser's, which has sent its request
// line, is never the one closed.
TEST_F(CallbackServerTest, FloodOfIdleConnectionsNeverClosesOneThatSentItsRequestLine) {
  auto result = serve();
  tcp::socket browser = connect();
  const std::string request = callback("code=kept");
  const std::size_t line = request.find('\n') + 1;
  asio::write(browser, asio::buffer(request.substr(0, line + 4)));
  wait_until_read(browser);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect());
  // 41 connections, 32 kept: the nine oldest idle ones are closed.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(read_all(idle[i]), "") << i;
  asio::write(browser, asio::buffer(request.substr(line + 4)));
  EXPECT_EQ(read_all(browser), render_success_page());
  EXPECT_EQ(result.get().value_or(""), "kept");
}

// A flood of connections that each send one byte and never a request line: they give way among
// themselves, and the browser's connection is never the one closed, whether its request has
// arrived or it has just been accepted with nothing to read yet.
TEST_F(CallbackServerTest, FloodOfOneByteConnectionsNeverClosesTheBrowsers) {
  auto result = serve();
  std::vector<tcp::socket> flood;
  const auto one_byte = [&] {
    flood.push_back(connect());
    asio::write(flood.back(), asio::buffer(std::string_view("G")));
    wait_until_read(flood.back());
  };
  for (int i = 0; i < 30; ++i) one_byte();
  // A request among them is read and answered.
  EXPECT_TRUE(exchange(get("/callback?state=other&code=x"))
                  .starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html"));
  tcp::socket fresh = connect();
  // Every connection accepted and in its read (each read put its time limit on the clock).
  while (clock_->sleepers() < 32) std::this_thread::yield();
  for (int i = 0; i < 40; ++i) one_byte();
  // 71 connections, 32 kept: 39 of the one-byte ones went, the oldest first.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(read_all(flood[i]), "") << i;
  std::error_code ec;
  asio::write(fresh, asio::buffer(callback("code=through")), ec);
  ASSERT_EQ(read_all(fresh), render_success_page());
  EXPECT_EQ(result.get().value_or(""), "through");
}

// The browser is sent to the start address, which carries nothing: its first visit is redirected
// to the authorize page, a second one (someone who read the first's command line and came first,
// or after) stops the sign-in, and a callback can no longer end it.
TEST_F(CallbackServerTest, StartAddressRedirectsOnceAndASecondVisitStopsTheSignIn) {
  const std::string authorize = "https://p.example/auth/v1/authorize?provider=g&code_challenge=c";
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  asio::co_spawn(io_, serve_oauth_callback(listener_, clock_, std::string(kState), authorize),
                 [done](std::exception_ptr, Result<std::string> r) { done->set_value(std::move(r)); });
  EXPECT_EQ(exchange(get("/start")), "HTTP/1.1 302 Found\r\nLocation: " + authorize +
                                         "\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
                                         "Connection: close\r\n\r\n");
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::string again = exchange(get("/start"));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html")) << again;
  EXPECT_EQ(again.find(authorize), std::string::npos);
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().text().find("opened more than once"), std::string::npos) << code.error().text();
}

// What another account of the machine (uid and gid 65534) gets back for `request`: a child
// process that drops to that account, connects, sends it and reads to the end.
std::string as_other_account(std::uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(101);
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::write(out[1], buf, n);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the other account's client failed";
  return reply;
}

// Another account sees the port and its owner in the kernel's socket table. Nothing it sends is
// read: it gets neither the start address's redirect (with the sign-in's state) nor a page for a
// callback, cannot stop the sign-in by visiting the start address first, and cannot end it with
// a code of its own even when it holds the state; the member's browser then signs in as usual.
TEST_F(CallbackServerTest, AnotherAccountIsRefusedBeforeItsRequestIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other account's client as nobody";
  const std::string authorize = "https://p.example/auth/v1/authorize?provider=g&code_challenge=c";
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto result = done->get_future();
  asio::co_spawn(io_, serve_oauth_callback(listener_, clock_, std::string(kState), authorize),
                 [done](std::exception_ptr, Result<std::string> r) { done->set_value(std::move(r)); });
  for (const std::string& request : {get("/start"), callback("code=theirs"), get("/start")})
    EXPECT_EQ(as_other_account(port_, request), "") << request;
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(exchange(get("/start")).starts_with("HTTP/1.1 302 Found\r\nLocation: " + authorize + "\r\n"));
  EXPECT_TRUE(exchange(callback("code=mine")).starts_with("HTTP/1.1 200 OK\r\n"));
  auto code = result.get();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "mine");
}

TEST_F(CallbackServerTest, ClosedListenerEndsWithAcceptLoopback) {
  auto result = serve();
  asio::post(io_, [this] { listener_.close(); });
  auto code = result.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "accept loopback");
}

}  // namespace
}  // namespace qm::oauth
