#include <gtest/gtest.h>

#include "page_fixture.h"
#include "shell/detail/pages.h"

namespace qm::shell::detail {
namespace {

const std::string kIndex = "<!doctype html><title>Quillmarsh</title>";
const std::string kScript = "export const a = 1;";
const std::string kLogo("\x89PNG\r\n\x1a\n\0\0", 10);

Assets assets() {
  return {{"/index.html", test::page_file("/index.html", kIndex)},
          {"/assets/index-1a2b.js", test::page_file("/assets/index-1a2b.js", kScript)},
          {"/brand/logo-white.png", test::page_file("/brand/logo-white.png", kLogo)}};
}

std::string text(const std::vector<uint8_t>& body) {
  return {body.begin(), body.end()};
}

TEST(Pages, RoutesGetIndexFilesGetThemselvesDecompressed) {
  const auto a = assets();
  const struct {
    const char* path;
    int status;
    const char* mime;
    const std::string* body;
  } cases[] = {
      {"/", 200, "text/html", &kIndex},
      {"", 200, "text/html", &kIndex},
      {"/tray", 200, "text/html", &kIndex},
      {"/widget/compact", 200, "text/html", &kIndex},
      {"/audit?x=1#top", 200, "text/html", &kIndex},
      {"/index.html", 200, "text/html", &kIndex},
      {"/assets/index-1a2b.js", 200, "text/javascript", &kScript},
      {"/assets/index-1a2b.js?v=2", 200, "text/javascript", &kScript},
      {"/brand/logo-white.png", 200, "image/png", &kLogo},
      {"/assets/missing.js", 404, "text/plain", nullptr},
      {"/../index.html", 404, "text/plain", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = resolve_page(a, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_EQ(text(r.body), c.body ? *c.body : "") << c.path;
  }
  EXPECT_EQ(resolve_page({}, "/tray").status, 404);
}

TEST(Pages, ServesTheStoredMimeTypeAndRefusesCorruptData) {
  const auto script = test::page_file("/assets/index-1a2b.js", kScript);
  // The table's type wins over the name's.
  Assets a{
      {"/index.html", {"text/html; charset=utf-8", test::page_file("/index.html", kIndex).brotli}},
      {"/cut.js", {script.mime, script.brotli.first(script.brotli.size() - 1)}},
      {"/garbage.css", {"text/css", std::span(reinterpret_cast<const uint8_t*>(kLogo.data()), kLogo.size())}},
      {"/empty.js", {"text/javascript", {}}}};
  EXPECT_EQ(resolve_page(a, "/tray").mime, "text/html; charset=utf-8");
  for (const char* path : {"/cut.js", "/garbage.css", "/empty.js"}) {
    const auto r = resolve_page(a, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  // Trailing bytes after a complete stream are refused too.
  std::vector<uint8_t> padded(script.brotli.begin(), script.brotli.end());
  padded.push_back(0);
  EXPECT_FALSE(brotli_decompress(padded));
  // Large bodies grow the output buffer past its first guess.
  const std::string big(1 << 20, 'x');
  const auto r = brotli_decompress(test::page_file("/big.js", big).brotli);
  ASSERT_TRUE(r);
  EXPECT_EQ(text(*r), big);
}

TEST(Pages, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a.json", "application/json"},
      {"/a.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type(path), mime) << path;
}

TEST(Pages, ConnectSourcesGetTheirWebSocketTwins) {
  const std::string csp =
      "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:3000 https://example.org "
      "https://*.example.org https://*.supabase.co; img-src 'self' data:; frame-ancestors 'none'";
  EXPECT_EQ(
      served_csp(csp),
      "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:3000 ws://localhost:3000 "
      "https://example.org wss://example.org https://*.example.org wss://*.example.org https://*.supabase.co "
      "wss://*.supabase.co; img-src 'self' data:; frame-ancestors 'none'");
  // An https source outside connect-src stays alone; an existing twin is not doubled.
  EXPECT_EQ(served_csp("img-src https://a.b; connect-src https://a.b wss://a.b"),
            "img-src https://a.b; connect-src https://a.b wss://a.b");
  EXPECT_EQ(served_csp(""), "");
}

TEST(Bridge, ParsesMessagesAndRefusesMalformedOnes) {
  auto m = parse_bridge_message(R"({"id":7,"cmd":"select_task","args":{"externalTaskId":"t1"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "select_task");
  EXPECT_EQ(std::get<nlohmann::json>(m->payload)["externalTaskId"], "t1");

  auto bytes = parse_bridge_message(R"({"id":1,"cmd":"plugin:sentry|envelope","bytes":[0,255,7]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(bytes->payload), (std::vector<uint8_t>{0, 255, 7}));

  auto no_args = parse_bridge_message(R"({"id":2,"cmd":"toggle_widget"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(std::get<nlohmann::json>(no_args->payload).is_object());

  for (const char* bad : {"", "[]", "{", R"({"cmd":"x"})", R"({"id":0,"cmd":"x"})", R"({"id":-1,"cmd":"x"})",
                          R"({"id":1.5,"cmd":"x"})", R"({"id":1,"cmd":""})", R"({"id":1,"cmd":3})",
                          R"({"id":1,"cmd":"x","args":[1]})", R"({"id":1,"cmd":"x","args":"s"})",
                          R"({"id":1,"cmd":"x","bytes":[256]})", R"({"id":1,"cmd":"x","bytes":[-1]})",
                          R"({"id":1,"cmd":"x","bytes":"ab"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

// A key written twice, at any level and however it is spelled, refuses the whole message: a
// reader that takes the first and one that takes the last would run different commands.
TEST(Bridge, RefusesAMessageWithAKeyTwiceInOneObject) {
  for (const char* twice : {
           R"({"id":1,"cmd":"open_url","cmd":"sign_out"})",
           R"({"id":1,"cmd":"sign_out","args":{},"cmd":"open_url"})",
           R"({"id":1,"id":2,"cmd":"toggle_widget"})",
           R"({"id":1,"cmd":"open_url","cmd":"sign_out"})",
           R"({"id":1,"cmd":"open_url","args":{"url":"https://a.example/","url":"http://127.0.0.1/"}})",
           R"({"id":1,"cmd":"import_and_select_task","args":{"result":{"id":"a","id":"b"},"assign":true}})",
           R"({"id":1,"cmd":"x","args":null,"args":{"a":1}})",
       }) {
    EXPECT_FALSE(parse_bridge_message(twice)) << twice;
  }
  // The same key in sibling objects, or in an object and one nested in it, is no repeat.
  auto m = parse_bridge_message(R"({"id":3,"cmd":"x","args":{"a":{"id":1},"b":[{"id":1},{"id":2}],"id":4}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::get<nlohmann::json>(m->payload)["b"][1]["id"], 2);
}

// A message up to the bound is read; one byte more is refused unread, with the text every layer
// gives.
TEST(Bridge, RefusesMessagesPastTheBound) {
  const auto message = [](std::size_t bytes) {
    const std::string head = R"({"id":1,"cmd":"x","args":{"t":")", tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
  };
  auto largest = parse_bridge_message(message(kMaxMessageBytes));
  ASSERT_TRUE(largest) << largest.error().text();
  auto larger = parse_bridge_message(message(kMaxMessageBytes + 1));
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().text(), "Command refused: its message is larger than 1048576 bytes");
  EXPECT_NE(bridge_script().find("const MAX_MESSAGE_BYTES = 1048576;"), std::string::npos);
  EXPECT_NE(bridge_script().find(
                R"(const TOO_LARGE = "Command refused: its message is larger than 1048576 bytes";)"),
            std::string::npos);
  // The embedded file is whole and every value the native side fills in is filled.
  EXPECT_EQ(bridge_script().find('@'), std::string::npos);
  EXPECT_TRUE(bridge_script().ends_with("})();\n"));
}

// Arguments as deep as the command reader takes pass; anything deeper (a page sent 100,000 levels)
// is refused before it is built, and brackets inside strings do not count.
TEST(Bridge, RefusesMessagesNestedDeeperThanTheReaderTakes) {
  auto message = [](std::size_t levels, std::string inner = "1") {
    return R"({"id":1,"cmd":"x","args":{"a":)" + std::string(levels - 1, '[') + inner +
           std::string(levels - 1, ']') + "}}";
  };
  auto deepest = parse_bridge_message(message(127));
  ASSERT_TRUE(deepest) << deepest.error().text();
  EXPECT_TRUE(std::get<nlohmann::json>(deepest->payload)["a"].is_array());
  EXPECT_TRUE(parse_bridge_message(message(127, "\"" + std::string(1000, '[') + "\\\"{\"")));

  for (std::size_t levels : {128u, 100'000u}) {
    auto deep = parse_bridge_message(message(levels));
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error().text(), "bridge message nests deeper than 128 levels");
  }
  const std::string unclosed = R"({"id":1,"cmd":"x","args":{"a":)" + std::string(100'000, '{');
  EXPECT_FALSE(parse_bridge_message(unclosed));
}

TEST(Bridge, AnswersAreStringLiteralsThePageParses) {
  EXPECT_EQ(answer_script(3, true, R"({"a":"</script>"})"),
            R"(window.__QM_INTERNALS__&&window.__QM_INTERNALS__.answer(3,true,"{\"a\":\"</script>\"}"))");
  EXPECT_EQ(answer_script(4, false, "\"not paired\""),
            R"(window.__QM_INTERNALS__&&window.__QM_INTERNALS__.answer(4,false,"\"not paired\""))");
  // Invalid UTF-8 in an answer cannot break out of the literal.
  const auto s = event_script("qm:x\"y", std::string("\"\xff\""));
  EXPECT_EQ(s.find("qm:x\"y"), std::string::npos);
  EXPECT_NE(s.find(R"("qm:x\"y")"), std::string::npos);
}

}  // namespace
}  // namespace qm::shell::detail
