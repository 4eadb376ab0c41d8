// The loopback responder that receives the browser's redirect at the end of a provider sign-in.
// Connections are served side by side, one request each, its head read whole within a byte and
// a time limit; everything else is refused or ignored.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "api/http_client.h"
#include "common/deadline.h"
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
// Connections read at once; past that the oldest is closed, so idle ones never hold up the rest.
constexpr std::size_t kMaxConnections = 32;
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

namespace {

// What the accepting loop and the connections share. All of it is touched on one strand.
struct Wait {
  tcp::acceptor* listener;                              // valid until `finished`
  std::list<std::shared_ptr<tcp::socket>> connections;  // being read or answered
  bool claimed = false;                                 // a connection answers with the outcome
  std::optional<Result<std::string>> outcome;
  bool finished = false;  // the wait returned

  void close(const std::shared_ptr<tcp::socket>& socket) {
    std::error_code ignored;
    socket->close(ignored);
    connections.remove(socket);
  }
};

// The end of the request head within the bytes read so far, or npos.
std::size_t head_end(std::string_view bytes) {
  const auto crlf = bytes.find("\r\n\r\n");
  return crlf != std::string_view::npos ? crlf : bytes.find("\n\n");
}

// The path without its query is "/callback" exactly.
bool is_callback(std::string_view path) {
  return path.substr(0, path.find('?')) == "/callback";
}

asio::awaitable<void> serve_connection(std::shared_ptr<Wait> wait, std::shared_ptr<tcp::socket> socket,
                                       std::shared_ptr<Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  std::array<char, kReadLimit> buffer{};
  std::size_t got = 0;
  bool complete = false;
  {
    Deadline read_limit(executor, clock, kReadTime, [socket] {
      std::error_code ignored;
      socket->close(ignored);
    });
    while (got < buffer.size()) {
      std::error_code read_error;
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(buffer.data() + got, buffer.size() - got),
                                           asio::redirect_error(asio::use_awaitable, read_error));
      if (read_error || n == 0) break;
      got += n;
      if (head_end(std::string_view(buffer.data(), got)) != std::string_view::npos) {
        complete = true;
        break;
      }
    }
    read_limit.disarm();
  }
  if (wait->finished || wait->claimed || !socket->is_open() || (!complete && got < buffer.size())) {
    // Timed out, gone, cut short, or too late: closed without a reply.
    wait->close(socket);
    co_return;
  }
  if (!complete) {
    // A head that does not fit the limit is refused whole rather than read in part.
    co_await reply(*socket, kEmptyBadRequest, false);
    wait->close(socket);
    co_return;
  }

  const std::string request = api::utf8_lossy(std::string_view(buffer.data(), got));
  const std::string path = request_path(request);
  CallbackOutcome outcome = is_callback(path) ? parse_callback_query(path) : CallbackOutcome{};
  if (!is_callback(path)) {
    co_await reply(*socket, kNotFound, false);
  } else if (std::holds_alternative<std::monostate>(outcome)) {
    co_await reply(*socket, kEmptyBadRequest, false);
  } else {
    wait->claimed = true;
    Result<std::string> result = fail("accept loopback");
    if (auto* found = std::get_if<CallbackCode>(&outcome)) {
      co_await reply(*socket, render_success_page(), true);
      result = std::move(found->code);
    } else {
      auto& message = std::get<CallbackError>(outcome).message;
      co_await reply(*socket, render_error_page(message), true);
      result = fail(std::move(message));
    }
    if (!wait->finished) {
      wait->outcome = std::move(result);
      // Wakes the accepting loop, which returns the outcome.
      std::error_code ignored;
      wait->listener->cancel(ignored);
    }
  }
  wait->close(socket);
}

}  // namespace

asio::awaitable<Result<std::string>> serve_oauth_callback(tcp::acceptor& listener,
                                                          std::shared_ptr<Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  // A cancelled wait (the caller's time limit) ends the loop like a failed accept, as a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = [](const asio::cancellation_state& s) {
    return s.cancelled() != asio::cancellation_type::none;
  };
  auto wait = std::make_shared<Wait>();
  wait->listener = &listener;
  // Connections still open when the wait ends are closed, and never touch the listener again.
  struct Finish {
    std::shared_ptr<Wait> wait;
    ~Finish() {
      wait->finished = true;
      for (const auto& socket : std::list(wait->connections)) wait->close(socket);
    }
  } finish{wait};

  while (true) {
    std::error_code accept_error;
    tcp::socket accepted =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return fail("accept loopback");
    if (wait->outcome) co_return std::move(*wait->outcome);
    if (accept_error) co_return fail("accept loopback");
    // The browser is a child of ours; connections must not leak into processes started later.
    ::fcntl(accepted.native_handle(), F_SETFD, FD_CLOEXEC);
    if (wait->connections.size() >= kMaxConnections) {
      const auto oldest = wait->connections.front();
      wait->close(oldest);
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    wait->connections.push_back(socket);
    asio::co_spawn(executor, serve_connection(wait, socket, clock), asio::detached);
  }
}

}  // namespace qm::oauth
