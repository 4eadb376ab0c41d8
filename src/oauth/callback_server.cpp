// The loopback responder that receives the browser's redirect at the end of a provider sign-in.
// One request per connection, one read per request; everything else is refused or ignored.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "api/http_client.h"
#include "auth/detail/deadline.h"
#include "common/text.h"
#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

using asio::ip::tcp;

// Byte length of the White_Space character at `at` of valid UTF-8 text, or 0.
std::size_t whitespace_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && at + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return text::is_unicode_white_space(cp) ? len : 0;
}

constexpr std::size_t kReadLimit = 2048;
constexpr auto kReadTime = std::chrono::seconds(5);
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kEmptyBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The second run of non-white-space characters of the request line.
std::string request_path(const std::string& request) {
  std::string_view line(request);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size()) {
      const std::size_t n = whitespace_length(line, i);
      if (n == 0) break;
      i += n;
    }
  };
  auto skip_word = [&] {
    while (i < line.size()) {
      if (whitespace_length(line, i) != 0) break;
      const auto c = static_cast<unsigned char>(line[i]);
      i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    i = std::min(i, line.size());
  };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  return std::string(line.substr(start, i - start));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
        hex_value(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Written whole; a browser that went away changes nothing.
asio::awaitable<void> reply(tcp::socket& socket, std::string_view text, bool shut_down) {
  std::error_code ignored;
  co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
  if (shut_down) socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

CallbackOutcome parse_callback_query(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return std::monostate{};
  std::string_view query = path.substr(question + 1);
  std::optional<std::string> code;
  std::optional<std::string> message;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string value = percent_decode(raw);
    if (!text::is_valid_utf8(value)) value = std::string(raw);
    if (name == "code") {
      code = std::move(value);
    } else if (name == "error_description") {
      message = std::move(value);
    } else if (name == "error" && !message) {
      message = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (code) return CallbackCode{std::move(*code)};
  if (message) return CallbackError{std::move(*message)};
  return std::monostate{};
}

asio::awaitable<Result<std::string>> serve_oauth_callback(tcp::acceptor& listener,
                                                          std::shared_ptr<Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  // A cancelled wait (the caller's time limit) ends the loop like a failed accept, as a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = [](const asio::cancellation_state& s) {
    return s.cancelled() != asio::cancellation_type::none;
  };
  while (true) {
    std::error_code accept_error;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    if (accept_error || cancelled(co_await asio::this_coro::cancellation_state))
      co_return fail("accept loopback");
    // The browser is a child of ours; connections must not leak into processes started later.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);

    std::array<char, kReadLimit> buffer{};
    std::size_t got = 0;
    {
      auth::detail::Deadline read_limit(executor, clock, kReadTime, [&socket] {
        std::error_code ignored;
        socket.close(ignored);
      });
      std::error_code read_error;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_error));
      read_limit.disarm();
      if (!read_error) got = n;
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return fail("accept loopback");
    if (got == 0) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }

    const std::string request = api::utf8_lossy(std::string_view(buffer.data(), got));
    const std::string path = request_path(request);
    if (!path.starts_with("/callback")) {
      co_await reply(socket, kNotFound, false);
      continue;
    }
    auto outcome = parse_callback_query(path);
    if (auto* found = std::get_if<CallbackCode>(&outcome)) {
      co_await reply(socket, render_success_page(), true);
      co_return std::move(found->code);
    }
    if (auto* error = std::get_if<CallbackError>(&outcome)) {
      co_await reply(socket, render_error_page(error->message), true);
      co_return fail(std::move(error->message));
    }
    co_await reply(socket, kEmptyBadRequest, false);
  }
}

}  // namespace qm::oauth
