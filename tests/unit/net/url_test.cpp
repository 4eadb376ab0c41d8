#include "net/url.h"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

TEST(Url, Parts) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"HTTPS://Api.Example:8443/a/b?q=1#f", "https", "Api.Example", 8443, "/a/b"},
      {"http://127.0.0.1/", "http", "127.0.0.1", 80, "/"},
      {"https://user:pw@app.example", "https", "app.example", 443, "/"},
      {"https://[::1]:9000/x", "https", "[::1]", 9000, "/x"},
      {"https://[0:0:0:0:0:0:0:1]/", "https", "[::1]", 443, "/"},
      {"https://[::FFFF:1.2.3.4]/", "https", "[::ffff:1.2.3.4]", 443, "/"},
      {"https://[::ffff:102:304]/", "https", "[::ffff:1.2.3.4]", 443, "/"},
      {"foo://h.example/p", "foo", "h.example", 0, "/p"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port(), c.port) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* input :
       {"", "example.com/x", "/relative", "http://[::1/", "https://exa mple.com/", "http://[1.2.3.4]/"})
    EXPECT_FALSE(Url::parse(input)) << input;
}

TEST(Url, ResolvesAReferenceAsALocationHeaderIs) {
  const auto base = Url::parse("http://127.0.0.1:8080/a/b?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      {"../c", "http://127.0.0.1:8080/c"},
      {"?r=2", "http://127.0.0.1:8080/a/b?r=2"},
      {"//other.example/x", "http://other.example/x"},
      {"https://x.example/y", "https://x.example/y"},
  };
  for (const auto& c : cases) {
    const auto next = base->resolve(c.reference);
    ASSERT_TRUE(next) << c.reference;
    EXPECT_EQ(next->to_string(), c.expected) << c.reference;
  }
  EXPECT_EQ(base->to_string(), "http://127.0.0.1:8080/a/b?q=1");
}

}  // namespace
}  // namespace qm::net
