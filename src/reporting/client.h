#pragma once
// Our own client of the error-reporting service: events, breadcrumbs, one release-health session
// per run, structured log entries, sent as envelopes by a transport on its own thread. The thread
// is its own, not the async runtime's: it must still send while the agent shuts down or crashes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/log.h"
#include "reporting/address.h"
#include "reporting/breadcrumb.h"
#include "reporting/envelope.h"
#include "reporting/scrub.h"

namespace qm::reporting {

// The package name and version ("quillmarsh-agent@0.1.0"), formatted once.
const std::string& release_name();

struct ClientOptions {
  std::string dsn;  // empty: the client is inactive and sends nothing
  std::string release;
  std::optional<std::string> environment;
  double sample_rate = 1.0;
  double traces_sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  bool send_default_pii = true;
  bool default_integrations = true;
  bool enable_logs = true;
  bool auto_session_tracking = true;
  bool trim_backtraces = true;
  bool attach_stacktrace = false;
  bool accept_invalid_certs = false;
  bool debug = false;
  std::chrono::milliseconds shutdown_timeout{2000};
};

struct SessionInfo {
  std::string sid;      // 32 hex digits (UUID without dashes)
  std::string started;  // RFC 3339
};

class Client {
 public:
  // Starts the transport thread and, with session tracking on, the run's session.
  static std::shared_ptr<Client> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  // False without a usable reporting address: nothing is kept or sent.
  bool is_active() const { return dsn_.has_value(); }
  const std::optional<Dsn>& dsn() const { return dsn_; }
  std::optional<SessionInfo> session() const;

  // Into the current scope; the oldest beyond max_breadcrumbs is dropped.
  void add_breadcrumb(Breadcrumb crumb);
  std::vector<Breadcrumb> breadcrumbs() const;
  // Called with the trail as a JSON array after every change, under the client's lock (keep it
  // short); the crash reporter mirrors it so that a crash report carries it.
  void set_breadcrumb_listener(std::function<void(const std::string&)> listener);

  // Fills in the scope (breadcrumbs, release, environment, sdk, contexts), scrubs secrets and
  // queues the event with its attachments; returns the event id ("" when nothing was queued).
  std::string capture_event(nlohmann::json event, std::vector<Attachment> attachments = {});
  // The envelope capture_event would queue (scope applied to `event` in place); empty when inactive.
  Envelope event_envelope(nlohmann::json& event, std::vector<Attachment> attachments = {});
  // Sends one envelope on the calling thread and waits for the answer; the HTTP status.
  Result<int> deliver(const Envelope& envelope, std::chrono::milliseconds timeout);
  // An error event for a log record, plus its log entry.
  void capture_log_record(const log::Record& record);
  // One structured log entry (queued; sent in batches).
  void capture_log(log::Level level, std::string_view target, std::string_view message,
                   std::span<const log::Field> fields);
  // Hands serialized envelope bytes to the transport exactly as they are.
  void send_raw_envelope(std::string bytes);

  // Waits until everything queued so far was sent or the time ran out; true when drained.
  bool flush(std::chrono::milliseconds timeout);
  // Ends the session ("exited"), drains within the shutdown time-out and stops the transport.
  void close();

 private:
  struct Impl;
  explicit Client(ClientOptions options);
  ClientOptions options_;
  std::optional<Dsn> dsn_;
  std::unique_ptr<Impl> impl_;
};

// The program's client with its fixed options and the built-in reporting address.
std::shared_ptr<Client> init_sentry();

// 32 lower-case hex digits from secure random bytes.
std::string new_uuid_hex();
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace qm::reporting
