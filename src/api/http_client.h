#pragma once
// The agent's HTTP client: libcurl's multi interface driven from the async runtime's io_context
// (socket and timer callbacks on one strand), so a request never blocks a worker thread.
//
// Every HttpClient made on one io_context shares one multi handle and so one connection pool.
// Redirects are followed here rather than by libcurl, so that the safety rules hold for every hop:
// never from https to http, every credential header (Authorization, Proxy-Authorization, Cookie,
// apikey) dropped when the origin changes, and a request body is only ever re-sent to the origin
// it was meant for.
//
// The io_context (the Runtime) must outlive every request in flight; an HttpClient handle itself
// may outlive it as long as it sends nothing more.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/status_phrase.h"
#include "common/error.h"
#include "common/product.h"
#include "net/redirect.h"
#include "wire/query.h"

namespace qm {
class Runtime;
}

namespace qm::api {

using Header = std::pair<std::string, std::string>;
using QueryPairs = wire::QueryPairs;

struct HttpOptions {
  // From the start of connecting until the reply body has been read, across redirects.
  std::chrono::milliseconds timeout{10'000};
  // None sends no User-Agent header.
  std::optional<std::string> user_agent = std::string(product::kUserAgent);
  // Redirects followed in a row; one more fails with "error following redirect for url (...)".
  unsigned max_redirects = net::kMaxRedirects;
  // The largest reply body kept; a longer one (or an endless chunked one) ends the transfer and
  // is reported as a body failure naming the limit, with nothing of it kept.
  std::size_t max_body_bytes = 4u << 20;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, PATCH, ...
  std::string url;             // used verbatim
  std::vector<Header> headers;
  std::optional<std::string> body;  // none: no body at all (GET)
};

struct Response {
  int status = 0;
  // The reply's own reason phrase when it differs from the standard one, else none.
  std::optional<std::string> server_reason;
  std::string url;              // the URL of this reply, after any redirects, with its query
  std::vector<Header> headers;  // names in lower case, in arrival order
  std::string body;             // the raw bytes, complete when body_ok
  bool body_ok = true;          // false: the body failed to arrive in full (time-out, drop)
  std::string body_failure;     // why, for logs

  std::optional<std::string_view> header(std::string_view lower_case_name) const;

  // "{code} {standard phrase}", e.g. "404 Not Found" or "599 <unknown status code>".
  std::string status_text() const;
  // The body decoded as UTF-8 with invalid sequences replaced; "" when the body was unreadable.
  std::string text() const;
  // The body bytes, or "request or response body error".
  Result<std::string_view> bytes() const;
};

// Ok for an https URL, and for an http one to a loopback host; anywhere else plain HTTP would
// carry passwords and tokens in the clear.
Result<void> check_secure_url(std::string_view url);

// `url` followed by "?" and the pairs form-urlencoded in their order; `url` alone without pairs.
std::string with_query(std::string url, const QueryPairs& pairs);

// The client's failure texts. A request without a reply carries the transport code (libcurl's),
// a failure status the status and the service's error code of the body ("error.code").
Error send_error(std::string_view url, std::string cause,
                 int transport_code);          // "error sending request for url ({url})"
Error status_error(const Response& response);  // "HTTP status client/server error (...) for url (...)"
// What a failure reply is, beside any text made of it: its status and the service's error code.
ErrorCode reply_code(const Response& response);
Error body_error(std::string cause);                            // "request or response body error"
Error decode_error(const Error& reading_failure);               // "error decoding response body"
Error redirect_error(std::string_view url, std::string cause);  // "error following redirect for url ({url})"

namespace detail {
// Where a followed redirect (301, 302, 303, 307, 308) leads. None when the Location cannot be
// read: the reply is then final. Fails for a redirect that must not be followed: to a scheme
// other than http(s), from https to http, or one that would re-send a body to another origin.
struct RedirectStep {
  std::string url;
  std::string method;     // 301/302/303 turn everything but GET and HEAD into GET
  bool keep_body;         // only 307/308 re-send the body
  bool drop_credentials;  // the origin (scheme, host, port) changes
};
Result<std::optional<RedirectStep>> plan_redirect(std::string_view current_url, std::string_view method,
                                                  bool has_body, int status, std::string_view location);
}  // namespace detail

class HttpClient {
 public:
  // Builds a client on the runtime's io_context. Fails with "builder error" when libcurl cannot
  // be set up.
  static Result<HttpClient> create(Runtime& runtime, HttpOptions options = {});
  static Result<HttpClient> create(asio::io_context& context, HttpOptions options = {});

  // Sends one request (following redirects) and completes once the whole reply has arrived, the
  // time limit passed or the connection failed. Only sending fails here ("error sending request
  // for url (...)", "error following redirect for url (...)"); every final status is a Response.
  asio::awaitable<Result<Response>> send(Request request) const;

  const HttpOptions& options() const { return options_; }

 private:
  HttpClient(asio::io_context& context, HttpOptions options)
      : context_(&context), options_(std::move(options)) {}
  asio::io_context* context_;
  HttpOptions options_;
};

}  // namespace qm::api
