#pragma once
// A loopback HTTP/1.1 server for tests: it plays the product API, the identity provider and the
// error-report ingest. It listens on 127.0.0.1 only, records every request and answers as the
// test scripts it. Thread-safe: script and inspect it from any thread while requests arrive.
//
// Its port never holds the digit runs 401, 403 or 429, so texts that carry its URL never look
// like one of those statuses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::mock {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path with query, as sent
  std::string path;                                          // before "?"
  std::string query;                                         // after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // raw bytes (chunked bodies decoded)

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // Value of a query key, percent- and plus-decoded; none when absent.
  std::optional<std::string> query_param(std::string_view key) const;
};

struct Reply {
  enum class Action {
    answer,    // send the reply
    drop,      // close the connection without a byte of reply (a client may re-send once on
               // a fresh connection when the dropped one was reused: script it with `on`)
    truncate,  // send the head announcing the full body, then half the body, then close
    never,     // read the request and never answer (until the service stops)
    endless,   // a chunked reply that repeats `body` as its chunks until the client goes away
  };

  int status = 200;
  std::optional<std::string> reason;  // none: the standard phrase; "" sends none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::chrono::milliseconds delay{0};                        // before the reply head
  Action action = Action::answer;

  static Reply json(int status, std::string body);  // with Content-Type application/json
  static Reply text(int status, std::string body);  // with Content-Type text/plain
  static Reply redirect(int status, std::string location);
  static Reply drop();
  static Reply truncate(int status, std::string body);
  static Reply never();
  static Reply endless(int status, std::string chunk);
};

using Responder = std::function<Reply(const RecordedRequest&)>;

class MockService {
 public:
  MockService();  // binds and starts serving
  ~MockService();
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Scripts the answer to every request with this method and path (query ignored).
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Responder responder);
  // One-shot answers, used in order before the `on` answer of the same method and path.
  void once(std::string method, std::string path, Reply reply);
  // The answer when nothing is scripted; at start a 404 with an empty body.
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  // Waits until the n-th request (1-based) to `path` has arrived and returns it; none on time-out.
  std::optional<RecordedRequest> wait_for(std::string_view path, std::size_t n = 1,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How many connections were accepted so far.
  std::size_t connection_count() const;
  // Forgets the recorded requests (scripts stay).
  void clear_requests();

  // Closes the listener and every connection; idempotent, also run by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::mock
