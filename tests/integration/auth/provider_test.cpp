#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <future>
#include <mutex>

#include "common/product.h"
#include "oauth/oauth.h"
#include "session_fixture.h"
#include "wire/records.h"

namespace qm::test {
namespace {

using asio::ip::tcp;

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

// The S256 transform written out independently of the code under test.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0, value = 0;
  for (unsigned char c : digest) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) out += abc[(value >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += abc[(value << (6 - bits)) & 63];
  return out;
}

class ProviderTest : public SessionTest {
 protected:
  std::future<Result<wire::SignInResult>> start(std::string provider = "google") {
    return std::async(std::launch::async,
                      [this, provider] { return run(oauth::sign_in_with_provider(app_, state_, provider)); });
  }

  // The URL handed to the opener (waits for it).
  std::string opened_url() {
    while (true) {
      for (const auto& line : app_->records()) {
        auto j = nlohmann::json::parse(line);
        if (j.contains("open")) return j["open"].get<std::string>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::uint16_t callback_port() {
    const std::string url = opened_url();
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }
  // Where the start address sends the browser, as the browser's one visit finds it.
  std::string authorize_url() {
    std::lock_guard lock(authorize_mutex_);
    if (authorize_.empty()) {
      const std::string reply = request_callback("/start");
      const auto at = reply.find("\r\nLocation: ");
      if (at == std::string::npos) return reply;
      const auto start = at + 12;
      authorize_ = reply.substr(start, reply.find("\r\n", start) - start);
    }
    return authorize_;
  }
  std::string redirect_uri() { return percent_decode(query_value(authorize_url(), "redirect_to").value()); }

  // What the browser does after the provider: a GET of the redirect target, the outcome added to
  // the query it already has.
  std::string browser_returns(const std::string& query) {
    const std::string uri = redirect_uri();
    return request_callback(uri.substr(uri.find("/callback")) + "&" + query);
  }
  // Any other process on this machine: it knows the port, not the sign-in's state.
  std::string request_callback(const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), callback_port()));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string reply;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  // Whether this process's socket bound to the loopback `port` is close-on-exec.
  static std::optional<bool> listener_is_cloexec(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        continue;
      if (ntohs(addr.sin_port) != port || addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    return std::nullopt;
  }

  bool port_is_closed(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
  }

  void script_provider_and_exchange() {
    mock_.on("POST", "/auth/v1/token", [this](const mock::RecordedRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      const std::string challenge = query_value(authorize_url(), "code_challenge").value();
      // The identity provider's PKCE check: the verifier must hash to the challenge it saw.
      if (r.query != "grant_type=pkce" || body.value("auth_code", "") != "the-code" ||
          s256(body.value("code_verifier", "")) != challenge || r.header("apikey") != "anon-key" ||
          r.header("Authorization") != "Bearer anon-key" || r.header("User-Agent")) {
        return mock::Reply::json(400, R"({"error":"invalid_grant"})");
      }
      return mock::Reply::json(200, R"({"access_token":"sb-access","token_type":"bearer"})");
    });
    mock_.on("POST", "/api/auth/device/exchange-supabase", mock::Reply::json(200, login_reply("rt-oauth")));
  }

  std::mutex authorize_mutex_;
  std::string authorize_;
};

TEST_F(ProviderTest, BrowserCodeBecomesAStoredSession) {
  script_provider_and_exchange();
  auto signing_in = start();

  const std::string url = authorize_url();
  EXPECT_TRUE(url.starts_with(mock_.base_url() +
                              "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A"))
      << url;  // the configured base's trailing "/" is dropped
  EXPECT_TRUE(url.ends_with("&code_challenge_method=s256"));
  EXPECT_EQ(query_value(url, "code_challenge")->size(), 43u);
  // The browser comes back with a state of this sign-in's own, 256 random bits.
  const std::string redirect = redirect_uri();
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  const auto state_at = redirect.find("/callback?state=");
  ASSERT_NE(state_at, std::string::npos) << redirect;
  const std::string state = redirect.substr(state_at + 16);
  EXPECT_EQ(state.size(), 43u) << redirect;
  const std::uint16_t port = callback_port();
  // Bound to the loopback address only, and not inherited by the browser the opener starts.
  EXPECT_EQ(listener_is_cloexec(port), true);

  EXPECT_EQ(browser_returns("code=the-code"), oauth::render_success_page());
  auto result = signing_in.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (wire::SignInResult{true, "team-9", "nine", "Team Nine"}));

  ASSERT_EQ(mock_.count("/auth/v1/token"), 1u);
  const auto exchange = mock_.requests("/api/auth/device/exchange-supabase");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].body, R"({"supabase_access_token":"sb-access","device_id":")" + device_id_ +
                                  R"(","device_label":"Desktop agent","client_version":")" +
                                  std::string(product::kPackageVersion) + R"("})");
  EXPECT_EQ(stored_token(), "rt-oauth");
  EXPECT_EQ(team_id(), "team-9");
  EXPECT_EQ(state::load_persisted_config(data_dir_).value().device_label, "Desktop agent");
  EXPECT_EQ(audit_count("signed_in_oauth"), 1u);
  EXPECT_EQ(widget_shown_, 1);
  EXPECT_TRUE(port_is_closed(port));
  expect_no_secret({"the-code", "sb-access", "rt-oauth", "at-login", state});
}

// Every local user can read the browser's command line: what the opener gets carries nothing of
// the sign-in, and the authorize URL (state and challenge) is given out once.
TEST_F(ProviderTest, BrowserIsOpenedOnAStartAddressThatRedirectsOnce) {
  script_provider_and_exchange();
  auto signing_in = start();
  const std::string opened = opened_url();
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(callback_port()) + "/start");
  const std::string url = authorize_url();
  const auto challenge = query_value(url, "code_challenge");
  ASSERT_TRUE(challenge) << url;
  const std::string redirect = redirect_uri();
  const std::string state = redirect.substr(redirect.find("state=") + 6);
  for (const std::string& secret : {*challenge, state, std::string("state="), std::string("challenge")})
    EXPECT_EQ(opened.find(secret), std::string::npos) << secret;

  // A second visit: whoever made it may hold the state, so the sign-in stops and no code counts.
  const std::string again = request_callback("/start");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 400 Bad Request")) << again;
  EXPECT_EQ(again.find(*challenge), std::string::npos);
  auto result = signing_in.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("opened more than once"), std::string::npos) << result.error().text();
  EXPECT_TRUE(port_is_closed(callback_port()));
  EXPECT_EQ(mock_.count("/auth/v1/token"), 0u);
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(ProviderTest, ProviderErrorEndsWithItsMessage) {
  auto signing_in = start();
  const std::string reply = browser_returns("error=access_denied&error_description=The+user+said+%3Cno%3E");
  EXPECT_NE(reply.find("The+user+said+&lt;no&gt;"), std::string::npos);  // a plus stays a plus
  auto result = signing_in.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "The+user+said+<no>");
  EXPECT_EQ(mock_.count("/auth/v1/token"), 0u);
  EXPECT_EQ(sink_->count("oauth: failed"), 1u);
  EXPECT_EQ(stored_token(), std::nullopt);
}

// Another process that finds the port can neither end the sign-in nor choose the text it shows.
TEST_F(ProviderTest, ForgedCallbacksLeaveTheSignInToTheBrowser) {
  script_provider_and_exchange();
  auto signing_in = start();
  for (const std::string target :
       {"/callback?error=access_denied&error_description=Forged",
        "/callback?state=guess&error_description=Forged", "/callback?code=forged"}) {
    const std::string reply = request_callback(target);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << target;
    EXPECT_EQ(reply.find("orged"), std::string::npos) << target;
  }
  EXPECT_EQ(browser_returns("code=the-code"), oauth::render_success_page());
  auto result = signing_in.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->team_id, "team-9");
  EXPECT_EQ(mock_.count("/auth/v1/token"), 1u);
  EXPECT_EQ(sink_->count("oauth: callback without this sign-in's state refused"), 3u);
}

TEST_F(ProviderTest, NoCallbackWithinFiveMinutesTimesOutAndClosesThePort) {
  auto signing_in = start();
  const std::uint16_t port = callback_port();
  await_sleepers(1);  // the five-minute limit
  clock_->advance(std::chrono::seconds(299));
  EXPECT_EQ(signing_in.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->advance(std::chrono::seconds(1));
  auto result = signing_in.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Sign-in timed out. Try again.");
  EXPECT_TRUE(port_is_closed(port));
}

TEST_F(ProviderTest, TokenAndExchangeFailuresHaveTheirTexts) {
  struct Case {
    mock::Reply token;
    mock::Reply exchange;
    std::string shown;
  };
  const Case cases[] = {
      {mock::Reply::json(400, R"({"error":"invalid_grant"})"), mock::Reply::json(200, login_reply()),
       R"(Supabase token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {mock::Reply::json(401, "{}"), mock::Reply::json(200, login_reply()),
       "Sign-in could not be verified. Try again."},
      {mock::Reply::drop(), mock::Reply::json(200, login_reply()), "supabase token request"},
      {mock::Reply::json(200, R"({"access_token":"sb"})"), mock::Reply::json(403, R"({"error":"no_team"})"),
       "exchange supabase session"},
  };
  for (const auto& c : cases) {
    app_->clear_records();
    authorize_.clear();
    mock_.on("POST", "/auth/v1/token", c.token);
    mock_.on("POST", "/api/auth/device/exchange-supabase", c.exchange);
    auto signing_in = start();
    browser_returns("code=c");
    auto result = signing_in.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.shown);
  }
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(ProviderTest, OpenerFailureIsOpenBrowser) {
  app_->fail_open_url("no handler for https");
  auto result = start().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "open browser");
}

}  // namespace
}  // namespace qm::test
