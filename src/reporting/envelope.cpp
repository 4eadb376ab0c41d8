#include "reporting/envelope.h"

namespace qm::reporting {

std::string EnvelopeItem::type() const {
  auto it = headers.find("type");
  return it != headers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

EnvelopeItem Attachment::to_item() const {
  EnvelopeItem item;
  item.headers = {{"type", "attachment"},
                  {"filename", filename},
                  {"content_type", content_type},
                  {"attachment_type", attachment_type}};
  item.payload = payload;
  return item;
}

Attachment Attachment::from_item(const EnvelopeItem& item) {
  auto text = [&](const char* key, std::string fallback) {
    auto it = item.headers.find(key);
    return it != item.headers.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  Attachment a;
  a.payload = item.payload;
  a.filename = text("filename", "attachment");
  a.content_type = text("content_type", "application/octet-stream");
  a.attachment_type = text("attachment_type", "event.attachment");
  return a;
}

std::string Envelope::serialize() const {
  std::string out = headers.dump();
  out += '\n';
  for (const auto& item : items) {
    nlohmann::json h = item.headers;
    h["length"] = item.payload.size();
    out += h.dump();
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

namespace {

// One JSON line starting at pos; pos moves past its newline (or to the end).
Result<nlohmann::json> read_header_line(std::string_view bytes, std::size_t& pos) {
  std::size_t end = bytes.find('\n', pos);
  if (end == std::string_view::npos) end = bytes.size();
  auto line = bytes.substr(pos, end - pos);
  pos = end < bytes.size() ? end + 1 : end;
  auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return qm::fail("envelope: header is not a JSON object");
  return value;
}

}  // namespace

Result<Envelope> Envelope::parse(std::string_view bytes) {
  Envelope env;
  std::size_t pos = 0;
  TRY_LET(head, read_header_line(bytes, pos));
  env.headers = std::move(head);

  while (pos < bytes.size()) {
    // Blank lines between items (a trailing newline, for one) carry nothing.
    if (bytes[pos] == '\n') {
      ++pos;
      continue;
    }
    TRY_LET(h, read_header_line(bytes, pos));
    EnvelopeItem item;
    if (!h.contains("type") || !h["type"].is_string()) return qm::fail("envelope: item without a type");
    auto len = h.find("length");
    if (len != h.end() && !len->is_null()) {
      if (!len->is_number_unsigned()) return qm::fail("envelope: bad item length");
      auto n = len->get<std::uint64_t>();
      if (n > bytes.size() - pos) return qm::fail("envelope: item longer than the envelope");
      item.payload.assign(bytes.substr(pos, n));
      pos += n;
      if (pos < bytes.size()) {
        if (bytes[pos] != '\n') return qm::fail("envelope: no newline after an item");
        ++pos;
      }
      h.erase("length");
    } else {
      std::size_t end = bytes.find('\n', pos);
      if (end == std::string_view::npos) end = bytes.size();
      item.payload.assign(bytes.substr(pos, end - pos));
      pos = end < bytes.size() ? end + 1 : end;
    }
    item.headers = std::move(h);
    env.items.push_back(std::move(item));
  }
  return env;
}

Result<Envelope> Envelope::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const EnvelopeItem* Envelope::find(std::string_view type) const {
  for (const auto& item : items)
    if (item.type() == type) return &item;
  return nullptr;
}

}  // namespace qm::reporting
