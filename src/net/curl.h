#pragma once
// One libcurl transfer as every client of ours sets it up: an owned easy handle with its header
// list, and the options all requests share (protocols, no signals, TLS checks, user agent, time
// limits). Each client adds its own callbacks and drives the handle its own way.
#include <curl/curl.h>

#include <chrono>
#include <optional>

namespace qm::net {

// libcurl's process-wide set-up, done once; false when it failed.
bool curl_ready();

class Easy {
 public:
  Easy();  // empty (false) when libcurl cannot make a handle
  ~Easy();
  Easy(Easy&& other) noexcept;
  Easy& operator=(Easy&& other) noexcept;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* get() const { return easy_; }
  explicit operator bool() const { return easy_ != nullptr; }

  // Adds one "Name: value" line to the request's headers and hands the list to the handle.
  bool add_header(const char* line);
  // Clears every option and header, keeping the handle and its open connection for the next request.
  void reset();
  // Frees the handle and its headers.
  void close();

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

struct TransferOptions {
  const char* protocols = "http,https";
  bool verify_tls = true;                                    // the peer's certificate and its host name
  const char* user_agent = nullptr;                          // none: no User-Agent header
  std::chrono::milliseconds timeout{0};                      // the whole transfer
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's
};

// Whether the transfer had sent any of its request when it ended: false only when it failed
// before that (no name, no connection, no TLS), so the peer cannot have seen it.
bool request_left(const Easy& easy);

// A transfer that ended without a reply, as one code that also tells whether the request had
// gone out: a code of a failure after sending (time-out, no or a cut reply, a send or receive
// error) only when it had, and another only when it had not. A time-out before anything went out
// reads as a connection that could not be made.
int no_reply_code(CURLcode code, bool request_left);
// Whether such a code says the request had gone out, so the peer may have acted on it.
bool sent_before_failing(int code);

// Sets the shared options, with libcurl's own redirect following off: each client follows
// redirects itself so that its checks hold for every hop. False when one was refused.
bool apply_transfer_options(const Easy& easy, const TransferOptions& options);

}  // namespace qm::net
