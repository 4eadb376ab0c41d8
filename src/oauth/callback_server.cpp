// The loopback responder that receives the browser's redirect at the end of a provider sign-in.
// Connections of the member's own programs are served side by side, one request each, its head
// read whole within a byte and a time limit; everything else is refused or ignored.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "common/log.h"
#include "common/text.h"
#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

using asio::ip::tcp;

// Byte length of the character at `at` of valid UTF-8 text, and whether it is White_Space.
std::size_t char_at(std::string_view s, std::size_t at, bool& white) {
  std::uint32_t cp = 0;
  const std::size_t len = text::utf8_decode(s.substr(at), cp);
  white = len != 0 && text::is_unicode_white_space(cp);
  return len == 0 ? 1 : len;
}

constexpr std::size_t kReadLimit = 2048;
constexpr auto kReadTime = std::chrono::seconds(5);
// Connections read at once; past that one is closed, so idle ones never hold up the rest.
constexpr std::size_t kMaxConnections = 32;
// What a callback that is not this sign-in's own is shown: never a text from the request.
constexpr std::string_view kForeignCallback =
    "This page was not opened by the sign-in the Quillmarsh app is waiting for.";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kEmptyBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// What a second visit of the start address is shown; the sign-in it began is over.
constexpr std::string_view kStartedTwice =
    "This sign-in was opened more than once, so it has been stopped. Start the sign-in again from the "
    "Quillmarsh "
    "app.";

// The second run of non-white-space characters of the request line.
std::string request_path(const std::string& request) {
  std::string_view line(request);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  // Moves over characters while their being white space is `white`.
  auto skip = [&](bool white) {
    bool is_white = false;
    for (std::size_t n; i < line.size(); i += n) {
      n = char_at(line, i, is_white);
      if (is_white != white) break;
    }
  };
  const auto skip_space = [&] { skip(true); };
  const auto skip_word = [&] { skip(false); };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  return std::string(line.substr(start, i - start));
}

// An endpoint as the kernel's socket tables write it: the address's 32-bit words as the machine
// holds them, each in eight upper-case hex digits, a colon, the port in four.
std::string table_endpoint(const asio::ip::address& address, std::uint16_t port) {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 4;
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
    size = 16;
  }
  std::string out;
  char word_hex[9];
  for (std::size_t at = 0; at < size; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    std::snprintf(word_hex, sizeof word_hex, "%08X", static_cast<unsigned>(word));
    out += word_hex;
  }
  char port_hex[6];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port));
  return out + port_hex;
}

// The owner of the socket at the other end of a loopback connection: the kernel's table entry
// whose local end is our peer and whose remote end is us. An IPv4 peer may also be a dual-stack
// socket, listed in the IPv6 table under its mapped address. None when the peer no longer holds
// its socket (its entry has no inode, and a closed one's table row shows no real owner).
std::optional<uid_t> peer_uid(const tcp::socket& socket) {
  std::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  const tcp::endpoint us = socket.local_endpoint(error);
  if (error) return std::nullopt;
  struct Table {
    const char* path;
    std::string local, remote;
  };
  std::vector<Table> tables;
  if (peer.address().is_v4()) {
    tables.push_back({"/proc/net/tcp", table_endpoint(peer.address(), peer.port()),
                      table_endpoint(us.address(), us.port())});
    const auto mapped = [](const tcp::endpoint& e) -> asio::ip::address {
      return asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4());
    };
    tables.push_back(
        {"/proc/net/tcp6", table_endpoint(mapped(peer), peer.port()), table_endpoint(mapped(us), us.port())});
  } else {
    tables.push_back({"/proc/net/tcp6", table_endpoint(peer.address(), peer.port()),
                      table_endpoint(us.address(), us.port())});
  }
  for (const Table& table : tables) {
    std::ifstream in(table.path);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0, timeout = 0, inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      if (local != table.local || remote != table.remote) continue;
      if (inode == 0) return std::nullopt;
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

// Only the member's own programs (the browser we started among them) may speak to the sign-in:
// another account on this machine can see the port, and must neither finish nor stop it.
bool is_members(const tcp::socket& socket) {
  const auto owner = peer_uid(socket);
  return owner && *owner == ::geteuid();
}

// What follows a written reply: a plain close, or a shutdown of both directions first.
enum class Ending : bool { close, shut_down };

// Written whole; a browser that went away changes nothing.
asio::awaitable<void> reply(tcp::socket& socket, std::string_view text, Ending ending) {
  std::error_code ignored;
  co_await asio::async_write(socket, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
  if (ending == Ending::shut_down) socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A callback's outcome and the `state` it carried (the last one, like the code).
struct CallbackQuery {
  CallbackOutcome outcome;
  std::optional<std::string> state;
};

CallbackQuery read_callback_query(std::string_view path) {
  const auto question = path.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = path.substr(question + 1);
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> state;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string value = text::percent_decode(raw);
    if (!text::is_valid_utf8(value)) value = std::string(raw);
    if (name == "code") {
      code = std::move(value);
    } else if (name == "error_description") {
      message = std::move(value);
    } else if (name == "error" && !message) {
      message = std::move(value);
    } else if (name == "state") {
      state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (code) return {CallbackCode{std::move(*code)}, std::move(state)};
  if (message) return {CallbackError{std::move(*message)}, std::move(state)};
  return {std::monostate{}, std::move(state)};
}

// Compared in constant time, so that answers never tell how much of a guess was right.
bool is_our_state(const std::optional<std::string>& got, const std::string& ours) {
  return got && got->size() == ours.size() && CRYPTO_memcmp(got->data(), ours.data(), ours.size()) == 0;
}

}  // namespace

CallbackOutcome parse_callback_query(std::string_view path) {
  return read_callback_query(path).outcome;
}

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool spoke = false;      // some bytes of a request were read
  bool sent_line = false;  // a whole request line was read

  // Bytes still waiting in the kernel count too: a browser that has just written its request
  // is not mistaken for an idle connection, or one without a request line, before its read ran.
  bool sent_something() {
    std::error_code ignored;
    return spoke || socket.available(ignored) > 0;
  }
  bool sent_request_line() {
    if (sent_line || !sent_something()) return sent_line;
    char peeked[kReadLimit];
    const ssize_t n = ::recv(socket.native_handle(), peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 &&
           std::string_view(peeked, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos;
  }
};

// What the accepting loop and the connections share. All of it is touched on one strand.
struct Wait {
  tcp::acceptor* listener;                             // valid until `finished`
  std::string state;                                   // the sign-in's own
  std::string authorize_url;                           // where the start address sends the browser
  bool started = false;                                // the start address has been answered
  std::list<std::shared_ptr<Connection>> connections;  // being read or answered, oldest first
  bool claimed = false;                                // a connection answers with the outcome
  std::optional<Result<std::string>> outcome;
  bool finished = false;  // the wait returned

  void close(const std::shared_ptr<Connection>& connection) {
    std::error_code ignored;
    connection->socket.close(ignored);
    connections.remove(connection);
  }
  // Makes room for one more. First to go is the oldest connection that has sent bytes but not
  // a whole request line, which a browser's never does (it writes its request at once); then the
  // oldest that has sent nothing. A flood of connections that each send a byte, or of idle ones,
  // then never pushes out the browser's, neither before its request arrives nor after.
  void make_room() {
    if (connections.size() < kMaxConnections) return;
    auto victim = std::ranges::find_if(
        connections, [](const auto& c) { return c->sent_something() && !c->sent_request_line(); });
    if (victim == connections.end())
      victim = std::ranges::find_if(connections, [](const auto& c) { return !c->sent_something(); });
    close(victim != connections.end() ? *victim : connections.front());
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

bool is_start(std::string_view path) {
  return path.substr(0, path.find('?')) == kStartPath;
}

// The browser's way to the authorize page, which must not be cached: it is good for one visit.
std::string start_redirect(std::string_view authorize_url) {
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(authorize_url) +
         "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Ends the wait with `result` once the reply is written; the accepting loop returns it.
void finish_with(Wait& wait, Result<std::string> result) {
  if (wait.finished) return;
  wait.outcome = std::move(result);
  std::error_code ignored;
  wait.listener->cancel(ignored);
}

// How reading a request head ended.
enum class HeadRead {
  complete,   // the whole head is in
  too_large,  // the limit was read without the head's end
  cut_short,  // the connection ended, failed or ran out of time first
};

struct Head {
  HeadRead how = HeadRead::cut_short;
  std::string_view bytes;  // what was read, in the caller's buffer
};

// Reads into `buffer` until the request head's end, within its size and kReadTime; a connection
// still short of it by then is closed.
asio::awaitable<Head> read_head(const std::shared_ptr<Connection>& connection, std::shared_ptr<Clock> clock,
                                std::array<char, kReadLimit>& buffer) {
  const auto executor = co_await asio::this_coro::executor;
  Deadline read_limit(executor, std::move(clock), kReadTime, [connection] {
    std::error_code ignored;
    connection->socket.close(ignored);
  });
  std::size_t got = 0;
  HeadRead how = HeadRead::too_large;
  while (got < buffer.size()) {
    std::error_code read_error;
    const std::size_t n =
        co_await connection->socket.async_read_some(asio::buffer(buffer.data() + got, buffer.size() - got),
                                                    asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error || n == 0) {
      how = HeadRead::cut_short;
      break;
    }
    connection->spoke = true;
    if (std::string_view(buffer.data() + got, n).find('\n') != std::string_view::npos)
      connection->sent_line = true;
    got += n;
    if (head_end(std::string_view(buffer.data(), got)) != std::string_view::npos) {
      how = HeadRead::complete;
      break;
    }
  }
  read_limit.disarm();
  co_return Head{how, std::string_view(buffer.data(), got)};
}

// A visit of the start address: the first is sent on to the authorize page, a second one stops
// the sign-in.
asio::awaitable<void> answer_start(Wait& wait, tcp::socket& socket) {
  if (!std::exchange(wait.started, true)) {
    const std::string redirect = start_redirect(wait.authorize_url);
    co_await reply(socket, redirect, Ending::shut_down);
    co_return;
  }
  // Someone else may have read the authorize address (with its state) from the first visit:
  // nothing that comes back from it may end this sign-in in the member's name.
  log::warn(log::kOauth, "oauth: start address opened twice; sign-in stopped");
  wait.claimed = true;
  const std::string page = render_error_page(kStartedTwice);
  co_await reply(socket, page, Ending::shut_down);
  finish_with(wait, fail(std::string(kStartedTwice)));
}

// A request of the callback path: the one with this sign-in's state and an outcome ends the wait
// with that outcome.
asio::awaitable<void> answer_callback(Wait& wait, tcp::socket& socket, CallbackQuery query) {
  CallbackOutcome& outcome = query.outcome;
  if (std::holds_alternative<std::monostate>(outcome)) {
    co_await reply(socket, kEmptyBadRequest, Ending::close);
    co_return;
  }
  if (!is_our_state(query.state, wait.state)) {
    // Anyone on this machine can reach the port; only the browser we sent knows the state.
    log::warn(log::kOauth, "oauth: callback without this sign-in's state refused");
    co_await reply(socket, render_error_page(kForeignCallback), Ending::close);
    co_return;
  }
  wait.claimed = true;
  Result<std::string> result = fail("accept loopback");
  if (auto* found = std::get_if<CallbackCode>(&outcome)) {
    co_await reply(socket, render_success_page(), Ending::shut_down);
    result = std::move(found->code);
  } else {
    auto& message = std::get<CallbackError>(outcome).message;
    co_await reply(socket, render_error_page(message), Ending::shut_down);
    result = fail(std::move(message));
  }
  finish_with(wait, std::move(result));
}

asio::awaitable<void> serve_connection(std::shared_ptr<Wait> wait, std::shared_ptr<Connection> connection,
                                       std::shared_ptr<Clock> clock) {
  tcp::socket& socket = connection->socket;
  std::array<char, kReadLimit> buffer{};
  const Head head = co_await read_head(connection, std::move(clock), buffer);
  if (wait->finished || wait->claimed || !socket.is_open() || head.how == HeadRead::cut_short) {
    // Timed out, gone, cut short, or too late: closed without a reply.
    wait->close(connection);
    co_return;
  }
  if (head.how == HeadRead::too_large) {
    // A head that does not fit the limit is refused whole rather than read in part.
    co_await reply(socket, kEmptyBadRequest, Ending::close);
    wait->close(connection);
    co_return;
  }

  const std::string path = request_path(text::utf8_lossy(head.bytes));
  if (is_start(path) && !wait->authorize_url.empty())
    co_await answer_start(*wait, socket);
  else if (!is_callback(path))
    co_await reply(socket, kNotFound, Ending::close);
  else
    co_await answer_callback(*wait, socket, read_callback_query(path));
  wait->close(connection);
}

}  // namespace

asio::awaitable<Result<std::string>> serve_oauth_callback(tcp::acceptor& listener,
                                                          std::shared_ptr<Clock> clock, std::string state,
                                                          std::string authorize_url) {
  const auto executor = co_await asio::this_coro::executor;
  // A cancelled wait (the caller's time limit) ends the loop like a failed accept, as a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = [](const asio::cancellation_state& s) {
    return s.cancelled() != asio::cancellation_type::none;
  };
  auto wait = std::make_shared<Wait>();
  wait->listener = &listener;
  wait->state = std::move(state);
  wait->authorize_url = std::move(authorize_url);
  // Connections still open when the wait ends are closed, and never touch the listener again.
  struct Finish {
    std::shared_ptr<Wait> wait;
    ~Finish() {
      wait->finished = true;
      for (const auto& connection : std::list(wait->connections)) wait->close(connection);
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
    if (!is_members(accepted)) {
      // Refused before a byte of it is read, and before it can take a place from the browser's.
      log::warn(log::kOauth, "oauth: loopback connection from another account refused");
      std::error_code ignored;
      accepted.close(ignored);
      continue;
    }
    wait->make_room();
    auto connection = std::make_shared<Connection>(std::move(accepted));
    wait->connections.push_back(connection);
    asio::co_spawn(executor, serve_connection(wait, connection, clock), asio::detached);
  }
}

}  // namespace qm::oauth
