#pragma once
// Errors are values. `text()` is what reaches a page or a caller; `causes()` are extra context
// for logs only, so a wrapped failure can keep its short description as its text. `code()` is what
// the failure is, where the layer that met it knows: callers choose by it, never by searching a
// text that may hold a URL or a reply.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct ErrorCode {
  enum class Kind : std::uint8_t {
    http_status,  // a reply came with this status; `service` holds the service's own error code
    system,       // a system call failed with this errno
    transport,    // an HTTP request got no reply; the value is the HTTP client's (libcurl's) code
  };
  Kind kind;
  int value;
  std::string service;

  static ErrorCode http(int status, std::string service = {}) {
    return {Kind::http_status, status, std::move(service)};
  }
  static ErrorCode system_error(int err) { return {Kind::system, err, {}}; }
  static ErrorCode unsent(int transport_code) { return {Kind::transport, transport_code, {}}; }

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, ErrorCode code) : text_(std::move(text)), code_(std::move(code)) {}

  const std::string& text() const { return text_; }
  const std::optional<ErrorCode>& code() const { return code_; }
  // The reply's status when the failure is one; the errno when a system call failed.
  std::optional<int> http_status() const { return value_of(ErrorCode::Kind::http_status); }
  std::optional<int> system_errno() const { return value_of(ErrorCode::Kind::system); }
  // The request got no reply (not sent, refused, timed out, cut before the status).
  bool unsent() const { return value_of(ErrorCode::Kind::transport).has_value(); }
  // The service's own error code of a failure reply, empty when it sent none.
  std::string_view service_code() const { return http_status() ? std::string_view(code_->service) : ""; }

  Error& with_code(ErrorCode code) {
    code_ = std::move(code);
    return *this;
  }
  const std::vector<std::string>& causes() const { return causes_; }

  // Adds context kept for logs; the page-visible text stays unchanged.
  Error& caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  // Replaces the text with a short description and keeps the old text as a cause. The code
  // belongs to the cause and stays behind: the new description is a failure of its own.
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
  std::optional<int> value_of(ErrorCode::Kind kind) const {
    if (code_ && code_->kind == kind) return code_->value;
    return std::nullopt;
  }

  std::string text_;
  std::vector<std::string> causes_;
  std::optional<ErrorCode> code_;
};

// A value or the failure that stands in its place. Its own class, not an alias of
// std::expected, so that it can be [[nodiscard]]: a dropped result is a warning (an error under
// the build's -Werror); a drop that is meant is written `(void)`.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Compares as std::expected does. Written out for a Result on both sides, or a Result and a
  // failure: libstdc++ 12's comparisons would take the other Result for a value (and recurse) or
  // find two that fit equally.
  template <class R>
    requires std::same_as<R, Result>
  friend bool operator==(const R& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class R, class E>
    requires std::same_as<R, Result>
  friend bool operator==(const R& a, const std::unexpected<E>& b) {
    return static_cast<const Base&>(a) == b;
  }
};

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// The text of an errno value, as the system words it.
std::string errno_text(int err);
// A failed system call: that text, after "`context`: " when there is one, with the errno as the
// error's code, so a caller can still tell a missing file from a refused one.
Error errno_error(int err, std::string_view context = {});

}  // namespace qm

// One-line propagation of a failed Result. The declaring form (never a statement expression,
// which g++ 12 cannot compile inside a coroutine) names the value for the lines after it:
//
//   CO_TRY_LET(token, co_await auth::valid_access_token(state));  // std::string token
//   CO_TRY(record(*state, "task_selected"));                      // a Result<void>
//
// `expr` is written whole, `co_await` included, so every suspension stays visible at the call.
// The CO_ forms are for coroutines, TRY_LET and TRY for ordinary functions returning a Result.
// The failure is moved out unchanged; where a failure is wrapped or re-coded, write it out.
#define QM_TRY_LET_(ret, name, expr)                                           \
  auto name##_qm_try_ = (expr);                                                \
  if (!name##_qm_try_) ret std::unexpected(std::move(name##_qm_try_).error()); \
  auto name = *std::move(name##_qm_try_)
#define QM_TRY_(ret, expr) \
  if (auto qm_try_ = (expr); !qm_try_) ret std::unexpected(std::move(qm_try_).error())

#define CO_TRY_LET(name, expr) QM_TRY_LET_(co_return, name, expr)
#define CO_TRY(expr) QM_TRY_(co_return, expr)
#define TRY_LET(name, expr) QM_TRY_LET_(return, name, expr)
#define TRY(expr) QM_TRY_(return, expr)
