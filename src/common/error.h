#pragma once
// Errors are values. `text()` is what reaches a page or a caller; `causes()` are extra context
// for logs only, so a wrapped failure can keep its short description as its text.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Adds context kept for logs; the page-visible text stays unchanged.
  Error& caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  // Replaces the text with a short description and keeps the old text as a cause.
  Error wrap(std::string description) const {
    Error e(std::move(description));
    e.causes_.push_back(text_);
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
  }

  // "text: cause: cause", for log lines.
  std::string chain() const {
    std::string out = text_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace qm
