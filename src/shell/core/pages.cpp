#include "shell/detail/pages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"

// core/bridge.js, compiled in (bridge_script.S).
extern "C" const char qm_bridge_script[];
extern "C" const char qm_bridge_script_end[];

namespace qm::shell::detail {

using nlohmann::json;

std::string mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Result<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("brotli: out of memory");
  std::vector<uint8_t> out(std::max<size_t>(data.size() * 4, 4096));
  size_t in_left = data.size();
  const uint8_t* in = data.data();
  size_t out_left = out.size();
  uint8_t* next = out.data();
  BrotliDecoderResult r;
  while ((r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr)) ==
         BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const size_t used = out.size() - out_left;
    out.resize(out.size() * 2);
    next = out.data() + used;
    out_left = out.size() - used;
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream are as corrupt as a stream cut short.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return fail("brotli: corrupt data");
  out.resize(out.size() - out_left);
  return out;
}

PageResponse resolve_page(const Assets& assets, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto it = assets.find(path);
  // A missing file (a name with an extension) is an error; anything else is a page route.
  if (it == assets.end() && path.substr(path.rfind('/') + 1).find('.') == std::string_view::npos) {
    it = assets.find(std::string_view("/index.html"));
  }
  if (it == assets.end()) return {404, "text/plain", {}};
  auto body = brotli_decompress(it->second.brotli);
  if (!body) return {500, "text/plain", {}};
  return {200, std::string(it->second.mime), std::move(*body)};
}

std::string served_csp(const std::string& csp) {
  std::string out;
  size_t start = 0;
  while (start <= csp.size()) {
    auto end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::string directive(text::trim(std::string_view(csp).substr(start, end - start), " \t"));
    start = end + 1;
    if (directive.empty()) continue;
    if (directive.starts_with("connect-src ")) {
      std::vector<std::string> sources;
      size_t p = 0;
      while (p < directive.size()) {
        auto q = directive.find(' ', p);
        if (q == std::string::npos) q = directive.size();
        if (q > p) sources.push_back(directive.substr(p, q - p));
        p = q + 1;
      }
      std::string rebuilt;
      auto has = [&](const std::string& s) {
        return std::find(sources.begin(), sources.end(), s) != sources.end();
      };
      for (const auto& s : sources) {
        rebuilt += (rebuilt.empty() ? "" : " ") + s;
        std::string twin;
        if (s.starts_with("https://")) twin = "wss://" + s.substr(8);
        if (s.starts_with("http://")) twin = "ws://" + s.substr(7);
        if (!twin.empty() && !has(twin)) rebuilt += " " + twin;
      }
      directive = rebuilt;
    }
    out += (out.empty() ? "" : "; ") + directive;
  }
  return out;
}

namespace {

// The envelope and arguments nested within the command reader's 127 levels.
constexpr int kMaxMessageDepth = 128;

// Whether the text's arrays and objects nest at most `limit` levels, counted without parsing
// (and so without recursion); a malformed text is left to the parser to refuse.
bool nests_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // The page's bridge refuses such a message itself; one posted around it is not even parsed.
  if (text.size() > kMaxMessageBytes) return fail(oversized_message_text());
  // Copying, printing and comparing values recurse; a message nested deeper than any command
  // reads is refused before anything builds it.
  if (!nests_within(text, kMaxMessageDepth))
    return fail("bridge message nests deeper than " + std::to_string(kMaxMessageDepth) + " levels");
  // A key written twice in one object would be read last-wins here and may be read first-wins
  // by whatever checked the message before: {"cmd":"open_url","cmd":"sign_out"} is refused whole.
  std::vector<std::set<std::string>> keys;  // those of each object open, innermost last
  bool repeated = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty() &&
               !keys.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  json doc = json::parse(text, watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("bridge message is not a JSON object");
  if (repeated) return fail("bridge message has a key twice in one object");
  BridgeMessage msg;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0) {
    return fail("bridge message has no valid id");
  }
  msg.id = id->get<uint64_t>();
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail("bridge message has no command name");
  }
  msg.cmd = cmd->get<std::string>();
  if (auto bytes = doc.find("bytes"); bytes != doc.end()) {
    if (!bytes->is_array()) return fail("bridge message bytes are not an array");
    std::vector<uint8_t> raw;
    raw.reserve(bytes->size());
    for (const auto& b : *bytes) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
        return fail("bridge message bytes are not bytes");
      raw.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
    msg.payload = std::move(raw);
    return msg;
  }
  auto args = doc.find("args");
  if (args == doc.end() || args->is_null()) {
    msg.payload = json::object();
  } else if (args->is_object()) {
    msg.payload = std::move(*args);
  } else {
    return fail("bridge message arguments are not an object");
  }
  return msg;
}

// Answers travel as JSON string literals that the page parses, so a malformed answer text can
// only reject one promise, never break the page's script.
std::string answer_script(uint64_t id, bool ok, const std::string& json_text) {
  return "window.__QM_INTERNALS__&&window.__QM_INTERNALS__.answer(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," +
         json(json_text).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

std::string event_script(const std::string& event, const std::string& json_text) {
  const auto lit = [](const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  return "window.__QM_INTERNALS__&&window.__QM_INTERNALS__.dispatch(" + lit(event) + "," + lit(json_text) +
         ")";
}

const std::string& bridge_script() {
  static const std::string script = [] {
    std::string s(qm_bridge_script, static_cast<std::size_t>(qm_bridge_script_end - qm_bridge_script));
    text::replace_all(s, "@MAX_MESSAGE_BYTES@", std::to_string(kMaxMessageBytes));
    text::replace_all(s, "@TOO_LARGE@", json(oversized_message_text()).dump());
    return s;
  }();
  return script;
}

}  // namespace qm::shell::detail
