#include "reporting/envelope.h"

#include <gtest/gtest.h>

#include "common/product.h"
#include "reporting/client.h"

namespace qm::reporting {
namespace {

TEST(Envelope, RoundTripKeepsHeadersAndBinaryPayloads) {
  Envelope env;
  env.headers = {{"event_id", "9ec79c33ec9942ab8353589fcb2e04dc"}, {"dsn", "https://k@h/1"}};
  env.items.push_back({{{"type", "event"}}, R"({"message":"x"})"});
  std::string binary("a\nb\0c\n", 6);
  env.items.push_back(Attachment{binary, "dump.dmp", "application/octet-stream", "event.minidump"}.to_item());

  auto parsed = Envelope::parse(env.serialize());
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->headers, env.headers);
  ASSERT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->items[0].type(), "event");
  EXPECT_EQ(parsed->items[0].payload, R"({"message":"x"})");
  auto a = Attachment::from_item(parsed->items[1]);
  EXPECT_EQ(a.payload, binary);
  EXPECT_EQ(a.filename, "dump.dmp");
  EXPECT_EQ(a.attachment_type, "event.minidump");
}

// The forms other SDKs write: no length (payload up to the newline), no trailing newline,
// empty payloads, a header-only envelope.
TEST(Envelope, ParsesTheFormsSdksWrite) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> items;  // type, payload
  } cases[] = {
      {"{}", {}},
      {"{}\n", {}},
      {"{\"event_id\":\"a\"}\n{\"type\":\"event\"}\n{\"x\":1}", {{"event", "{\"x\":1}"}}},
      {"{}\n{\"type\":\"session\"}\n{\"s\":1}\n{\"type\":\"attachment\",\"length\":3}\nabc",
       {{"session", "{\"s\":1}"}, {"attachment", "abc"}}},
      {"{}\n{\"type\":\"attachment\",\"length\":0}\n\n{\"type\":\"event\",\"length\":2}\n{}\n",
       {{"attachment", ""}, {"event", "{}"}}},
      {"{}\n{\"type\":\"client_report\"}\n", {{"client_report", ""}}},
  };
  for (const auto& c : cases) {
    auto env = Envelope::parse(c.text);
    ASSERT_TRUE(env) << c.text << ": " << env.error().text();
    ASSERT_EQ(env->items.size(), c.items.size()) << c.text;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(env->items[i].type(), c.items[i].first) << c.text;
      EXPECT_EQ(env->items[i].payload, c.items[i].second) << c.text;
    }
  }
}

TEST(Envelope, RejectsBrokenEnvelopes) {
  const char* cases[] = {
      "",                                                // no header
      "not json\n",                                      // header not JSON
      "[1,2]\n",                                         // header not an object
      "{}\n{\"type\":\"event\",\"length\":10}\nabc",     // length past the end
      "{}\n{\"type\":\"event\",\"length\":-1}\nabc",     // negative length
      "{}\n{\"type\":\"event\",\"length\":\"3\"}\nabc",  // length not a number
      "{}\n{\"length\":3}\nabc",                         // item without a type
      "{}\n{\"type\":\"event\",\"length\":2}\nabc\n",    // payload longer than its length
      "{}\nnot json\n",                                  // item header not JSON
  };
  for (const char* c : cases) EXPECT_FALSE(Envelope::parse(std::string_view(c))) << c;
}

TEST(Dsn, ParsesAndRebuildsAddresses) {
  struct Case {
    const char* text;
    const char* envelope_url;
    const char* key;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4509",
       "https://o1.ingest.example.io/api/4509/envelope/", "0123456789abcdef0123456789abcdef"},
      {"http://pub:sec@127.0.0.1:8080/prefix/path/42", "http://127.0.0.1:8080/prefix/path/api/42/envelope/",
       "pub"},
      {"http://k@[::1]:9000/7/", "http://[::1]:9000/api/7/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto d = Dsn::parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->envelope_url(), c.envelope_url);
    EXPECT_EQ(d->public_key, c.key);
    EXPECT_NE(d->auth_header().find(std::string("sentry_key=") + c.key), std::string::npos);
    EXPECT_EQ(Dsn::parse(d->to_string())->envelope_url(), c.envelope_url);
  }
  for (const char* bad : {"", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@h", "https://k@h/abc",
                          "https://k@h:99999/1", "https://k@:80/1", "https://k@h/"})
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
}

TEST(Release, IsPackageAtVersion) {
  EXPECT_EQ(release_name(), "quillmarsh-agent@" + std::string(product::kPackageVersion));
}

}  // namespace
}  // namespace qm::reporting
