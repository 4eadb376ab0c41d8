#pragma once
// Serving the embedded pages on the app scheme, and the page-side bridge protocol.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace qm::shell::detail {

struct PageResponse {
  int status = 200;
  std::string mime;
  std::vector<uint8_t> body;  // decompressed
};

// A request path ("/tray", "/assets/x.js?v=1") to its file, decompressed, with the file's MIME
// type; paths without a file of their own (the pages' routes) get index.html. 404 for a missing
// file and when index.html is missing too; 500 when the stored bytes do not decompress.
PageResponse resolve_page(const Assets& assets, std::string_view path);
// The MIME type of a file name, by its extension; the page build's embedding step uses it.
std::string mime_type(std::string_view path);

Result<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> data);

// The policy as served by this backend: every https:// (http://) source of connect-src also as
// its wss:// (ws://) twin, because WebKit does not let the one admit the other.
std::string served_csp(const std::string& csp);

// One message from a page: {"id":N,"cmd":"...","args":{...}} or with "bytes":[...] instead of args.
struct BridgeMessage {
  uint64_t id = 0;
  std::string cmd;
  std::variant<nlohmann::json, std::vector<uint8_t>> payload;
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Script evaluated in a page to answer message `id`, and to deliver an event.
std::string answer_script(uint64_t id, bool ok, const std::string& json_text);
std::string event_script(const std::string& event, const std::string& json_text);

// The page-side bridge, injected at document start before every other script.
const std::string& bridge_script();

}  // namespace qm::shell::detail
