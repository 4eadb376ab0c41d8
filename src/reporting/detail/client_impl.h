#pragma once
// The client's state behind its one lock: the scope (breadcrumbs, session, log entries waiting for
// their batch) and the transport's queue. client.cpp fills the scope and queues envelopes;
// transport.cpp runs the thread that sends them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/curl.h"
#include "reporting/client.h"
#include "reporting/detail/sdk.h"

namespace qm::reporting {

inline constexpr std::size_t kLogBatch = 100;
inline constexpr std::size_t kMaxQueue = 100;
inline constexpr auto kLogDelay = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};

struct Client::Impl {
  const ClientOptions& options;
  std::optional<Dsn> dsn;

  mutable std::mutex mu;
  std::condition_variable cv;       // wakes the transport
  std::condition_variable idle_cv;  // wakes flush()
  std::deque<std::string> queue;
  std::size_t in_flight = 0;
  bool stopping = false;
  std::atomic<bool> abort{false};
  std::deque<Breadcrumb> crumbs;
  std::vector<nlohmann::json> logs;
  std::chrono::steady_clock::time_point logs_due{};
  std::optional<SessionInfo> session;
  std::chrono::system_clock::time_point session_start{};
  unsigned session_errors = 0;
  std::string trace_id = new_uuid_hex();
  nlohmann::json os_context;
  // Until then the service asked us to send nothing (429 or X-Sentry-Rate-Limits).
  std::chrono::steady_clock::time_point limited_until{};
  std::function<void(const std::string&)> breadcrumb_listener;
  std::thread worker;

  // Starts the transport thread when there is an address to send to.
  Impl(const ClientOptions& o, std::optional<Dsn> d);

  // ---- scope (client.cpp) ----
  nlohmann::json envelope_headers(const std::string& event_id = {}) const;
  void enqueue_locked(const Envelope& env) { push_locked(env.serialize()); }
  Envelope session_envelope_locked(const char* status, bool init);
  void move_logs_locked();

  // ---- transport (transport.cpp) ----
  void push_locked(std::string bytes);
  static size_t on_header(char* data, size_t n, size_t m, void* out);
  CURLcode perform(CURL* curl);
  // Sends one envelope on `curl` (reset first) and answers the HTTP status.
  Result<int> send(net::Easy& curl, const std::string& body,
                   std::chrono::milliseconds timeout = kRequestTimeout);
  static std::optional<std::chrono::seconds> rate_limit(int status, const std::string& retry_after,
                                                        const std::string& limits);
  void run();
  bool flush(std::chrono::milliseconds timeout);
};

}  // namespace qm::reporting
