#include "app/links.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

TEST(CheckedLink, Table) {
  struct Case {
    const char* input;
    const char* expected;  // the text handed to the opener, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://linear.app/team/issue/ENG-1", "https://linear.app/team/issue/ENG-1", true},
      {"  https://example.com/a \n", "https://example.com/a", true},
      {"HTTPS://Example.COM/x", "HTTPS://Example.COM/x", true},
      {"http://192.168.1.10:8080/x", "http://192.168.1.10:8080/x", true},
      {"http://user:pw@jira.example.org/browse/X-1", "http://user:pw@jira.example.org/browse/X-1", true},
      {"mailto:someone@example.com", "unsupported url scheme", false},
      {"ftp://files.example.com/a", "unsupported url scheme", false},
      {"javascript:alert(1)", "unsupported url scheme", false},
      {"file:///etc/passwd", "unsupported url scheme", false},
      {"http://localhost:3000/", "invalid url host", false},
      {"http://[::1]/", "invalid url host", false},
      {"http://[::ffff:1.2.3.4]/", "invalid url host", false},
      {"https://intranet/", "invalid url host", false},
      {"https://intranet./", "invalid url host", false},
      // This computer in every spelling a browser reads as it: IPv4 number forms, trailing dots,
      // the loopback names, and the agent's own sign-in callback.
      {"http://127.1:631/admin", "invalid url host", false},
      {"http://0x7f000001/", "invalid url host", false},
      {"http://2130706433/", "invalid url host", false},
      {"http://0177.0.0.1/", "invalid url host", false},
      {"http://127.0.0.1:53123/callback?code=x", "invalid url host", false},
      {"http://127.255.255.254/", "invalid url host", false},
      {"http://0.0.0.0:8080/", "invalid url host", false},
      {"http://0/", "invalid url host", false},
      {"https://localhost./", "invalid url host", false},
      {"https://LOCALHOST../", "invalid url host", false},
      {"http://app.localhost/", "invalid url host", false},
      {"http://%6c%6fcalhost./", "invalid url host", false},
      // The same in the spellings the browser maps to them (IDNA): full-width and circled digits,
      // full-width stops and letters, written out or percent-encoded.
      {"http://\uFF11\uFF12\uFF17.\uFF10.\uFF10.\uFF11/", "invalid url host", false},
      {"http://\u2460\u2461\u2466.\u24EA.\u24EA.\u2460/", "invalid url host", false},
      {"http://127\uFF0E0\u30020\uFF611/", "invalid url host", false},
      {"http://sub.\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/", "invalid url host", false},
      {"http://\uFF2C\uFF2F\uFF23\uFF21\uFF2C\uFF28\uFF2F\uFF33\uFF34:8080/", "invalid url host", false},
      {"http://%EF%BC%91%EF%BC%92%EF%BC%97.0.0.1/", "invalid url host", false},
      {"http://\uFF10x7f000001/", "invalid url host", false},
      {"https://exa\u200Dmple.com/", "invalid url", false},
      {"http://\uFF11\uFF12\uFF18.0.0.1/", "http://\uFF11\uFF12\uFF18.0.0.1/", true},
      {"https://b\u00FCcher.example/", "https://b\u00FCcher.example/", true},
      {"http://3232235786/", "http://3232235786/", true},
      {"https://example.com./x", "https://example.com./x", true},
      {"http://128.0.0.1/", "http://128.0.0.1/", true},
      {"", "invalid url", false},
      {"   ", "invalid url", false},
      {"/relative/path", "invalid url", false},
      {"example.com/path", "invalid url", false},
      {"https://", "invalid url", false},
      {"https://exa mple.com/", "invalid url", false},
      {"http://[::1/", "invalid url", false},
      {"https://example.com:99999/", "invalid url", false},
      {"https://256.1.1.1/", "invalid url", false},
      {"1http://example.com", "invalid url", false},
      // What is checked is what opens: a character that a parser drops or reads apart is refused,
      // never handed on inside the raw text.
      {"ht\ttps://example.com/", "invalid url", false},
      {"\x01https://example.com/", "invalid url", false},
      {"https://exa\nmple.com/", "invalid url", false},
      {"https://example.com/a\rb", "invalid url", false},
      {"https://example.com/a b", "invalid url", false},
      {"https://example.com/\x7f", "invalid url", false},
      {"https://example.com/\xC2\x85", "invalid url", false},
      {"https://example.com/\xC2\xA0x", "invalid url", false},
      {"https://example.com/\xE2\x80\xAE"
       "gpj.exe",
       "invalid url", false},
      {"https://example.com/\xE2\x80\xA8", "invalid url", false},
      {"https://example.com/\xFF", "invalid url", false},
      {"https://example.com/caf\xC3\xA9?q=%20x#f", "https://example.com/caf\xC3\xA9?q=%20x#f", true},
  };
  for (const auto& c : cases) {
    auto r = checked_link(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().text();
      EXPECT_EQ(*r, c.expected) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().text(), c.expected) << c.input;
    }
  }
}

TEST(CheckedLink, SchemeIsTestedBeforeHost) {
  EXPECT_EQ(checked_link("ftp://localhost/").error().text(), "unsupported url scheme");
  // A number-only host is an IPv4 address in dotted form, so it has a dot.
  EXPECT_TRUE(checked_link("http://3232235786/").has_value());
}

TEST(DashboardUrl, Table) {
  struct Case {
    const char* base;
    std::optional<std::string_view> path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://app.quillmarsh.com", std::nullopt, "https://app.quillmarsh.com/"},
      {"https://app.quillmarsh.com", "", "https://app.quillmarsh.com/"},
      {"https://app.quillmarsh.com", "/t/acme/dashboard", "https://app.quillmarsh.com/t/acme/dashboard"},
      {"https://app.quillmarsh.com", "///t/acme", "https://app.quillmarsh.com/t/acme"},
      {"https://app.quillmarsh.com///", "/x?y=1#z", "https://app.quillmarsh.com/x?y=1#z"},
      {"http://127.0.0.1:8080/", std::nullopt, "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboard_url(c.base, c.path), c.expected) << c.base;
}

TEST(WebOrigin, Table) {
  EXPECT_EQ(web_origin("https://App.Quillmarsh.com/t/x"), "https://app.quillmarsh.com");
  EXPECT_EQ(web_origin("https://app.quillmarsh.com:443/"), "https://app.quillmarsh.com");
  EXPECT_EQ(web_origin("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_EQ(web_origin("https://app.quillmarsh.com/\\\\evil.com"), "https://app.quillmarsh.com");
  EXPECT_EQ(web_origin("https://app.quillmarsh.com@evil.com/"), "https://evil.com");
  EXPECT_EQ(web_origin("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(web_origin("not a url"), std::nullopt);
}

}  // namespace
}  // namespace qm::app
