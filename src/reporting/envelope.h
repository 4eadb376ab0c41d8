#pragma once
// The service's envelope format: one JSON header line, then items, each a JSON header line and a
// payload of `length` bytes (or up to the next newline when the header has no length).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace qm::reporting {

struct EnvelopeItem {
  nlohmann::json headers = nlohmann::json::object();  // "type" and more; "length" is written by serialize
  std::string payload;                                // raw bytes

  std::string type() const;
};

struct Attachment {
  std::string payload;
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string attachment_type = "event.attachment";

  EnvelopeItem to_item() const;
  static Attachment from_item(const EnvelopeItem& item);
};

struct Envelope {
  nlohmann::json headers = nlohmann::json::object();
  std::vector<EnvelopeItem> items;

  std::string serialize() const;
  static Result<Envelope> parse(std::string_view bytes);
  static Result<Envelope> parse(std::span<const std::uint8_t> bytes);

  // The first item of a type, or nullptr.
  const EnvelopeItem* find(std::string_view type) const;
};

}  // namespace qm::reporting
