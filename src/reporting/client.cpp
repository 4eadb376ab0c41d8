#include "reporting/client.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/product.h"
#include "common/signal_stack.h"
#include "reporting/detail/client_impl.h"

namespace qm::reporting {

namespace {

double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string_view breadcrumb_level(log::Level level) {
  return level == log::Level::Warn ? "warning" : log::level_words(level).lower;
}

nlohmann::json fields_object(std::span<const log::Field> fields) {
  auto obj = nlohmann::json::object();
  for (const auto& f : fields) obj[std::string(f.key)] = cap_logged(f.value);
  return obj;
}

}  // namespace

const std::string& release_name() {
  static const std::string name = fmt::format("{}@{}", product::kPackageName, product::kPackageVersion);
  return name;
}

std::string new_uuid_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Ids only need to be unique, not secret; fall back to the clock and a counter.
    static std::atomic<std::uint64_t> n{0};
    auto t = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    auto c = n.fetch_add(1);
    std::memcpy(b, &t, 8);
    std::memcpy(b + 8, &c, 8);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, us);
}

// ---- scope ----------------------------------------------------------------------------------

Client::Impl::Impl(const ClientOptions& o, std::optional<Dsn> d) : options(o), dsn(std::move(d)) {
  utsname u{};
  if (uname(&u) == 0)
    os_context = {{"os", {{"name", "Linux"}, {"version", u.release}, {"kernel_version", u.version}}},
                  {"device", {{"arch", u.machine}}}};
  if (dsn)
    worker = std::thread([this] {
      ThreadSignalStack signal_stack;
      run();
    });
}

nlohmann::json Client::Impl::envelope_headers(const std::string& event_id) const {
  nlohmann::json h = {{"dsn", dsn->to_string()},
                      {"sent_at", rfc3339_utc(std::chrono::system_clock::now())},
                      {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}}};
  if (!event_id.empty()) h["event_id"] = event_id;
  return h;
}

Envelope Client::Impl::session_envelope_locked(const char* status, bool init) {
  auto now = std::chrono::system_clock::now();
  nlohmann::json attrs = {{"release", options.release}};
  if (options.environment) attrs["environment"] = *options.environment;
  nlohmann::json s = {{"sid", session->sid},
                      {"init", init},
                      {"started", session->started},
                      {"timestamp", rfc3339_utc(now)},
                      {"status", status},
                      {"errors", session_errors},
                      {"duration", std::chrono::duration<double>(now - session_start).count()},
                      {"attrs", attrs}};
  Envelope env;
  env.headers = envelope_headers();
  env.items.push_back({{{"type", "session"}}, s.dump()});
  return env;
}

void Client::Impl::move_logs_locked() {
  if (logs.empty()) return;
  Envelope env;
  env.headers = envelope_headers();
  nlohmann::json payload = {{"items", std::move(logs)}};
  logs.clear();
  env.items.push_back({{{"type", "log"},
                        {"item_count", payload["items"].size()},
                        {"content_type", "application/vnd.sentry.items.log+json"}},
                       payload.dump()});
  enqueue_locked(env);
}

// ---- client ---------------------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    if (auto d = Dsn::parse(options_.dsn)) dsn_ = std::move(*d);
  }
  impl_ = std::make_unique<Impl>(options_, dsn_);
}

std::shared_ptr<Client> Client::create(ClientOptions options) {
  net::curl_ready();
  std::shared_ptr<Client> c(new Client(std::move(options)));
  if (c->is_active() && c->options_.auto_session_tracking) {
    std::lock_guard l(c->impl_->mu);
    auto now = std::chrono::system_clock::now();
    c->impl_->session = SessionInfo{new_uuid_hex(), rfc3339_utc(now)};
    c->impl_->session_start = now;
    c->impl_->enqueue_locked(c->impl_->session_envelope_locked("ok", true));
  }
  return c;
}

Client::~Client() {
  close();
}

std::optional<SessionInfo> Client::session() const {
  std::lock_guard l(impl_->mu);
  return impl_->session;
}

void Client::add_breadcrumb(Breadcrumb crumb) {
  if (!is_active() || options_.max_breadcrumbs == 0) return;
  if (crumb.timestamp == 0) crumb.timestamp = unix_seconds(std::chrono::system_clock::now());
  scrub_secrets(crumb.data);
  crumb.message = scrub_text(crumb.message);
  std::lock_guard l(impl_->mu);
  impl_->crumbs.push_back(std::move(crumb));
  while (impl_->crumbs.size() > options_.max_breadcrumbs) impl_->crumbs.pop_front();
  if (impl_->breadcrumb_listener) {
    auto values = nlohmann::json::array();
    for (const auto& c : impl_->crumbs) values.push_back(c.to_json());
    impl_->breadcrumb_listener(values.dump());
  }
}

void Client::set_breadcrumb_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard l(impl_->mu);
  impl_->breadcrumb_listener = std::move(listener);
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
  std::lock_guard l(impl_->mu);
  return {impl_->crumbs.begin(), impl_->crumbs.end()};
}

Envelope Client::event_envelope(nlohmann::json& event, std::vector<Attachment> attachments) {
  Envelope env;
  if (!is_active() || !event.is_object()) return env;
  auto now = std::chrono::system_clock::now();
  auto missing = [&](const char* key) { return !event.contains(key) || event[key].is_null(); };
  if (missing("event_id") || !event["event_id"].is_string()) event["event_id"] = new_uuid_hex();
  std::string id = event["event_id"].get<std::string>();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  event["event_id"] = id;
  if (missing("timestamp")) event["timestamp"] = unix_seconds(now);
  if (missing("platform")) event["platform"] = "native";
  if (missing("level")) event["level"] = "error";
  if (missing("release") && !options_.release.empty()) event["release"] = options_.release;
  if (missing("environment") && options_.environment) event["environment"] = *options_.environment;
  if (missing("environment")) event.erase("environment");
  event["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};
  if (options_.send_default_pii) {
    if (missing("user") || !event["user"].is_object()) event["user"] = nlohmann::json::object();
    if (!event["user"].contains("ip_address")) event["user"]["ip_address"] = "{{auto}}";
  }

  std::lock_guard l(impl_->mu);
  if (options_.default_integrations) {
    auto& ctx = event["contexts"];
    if (!ctx.is_object()) ctx = nlohmann::json::object();
    for (auto& [k, v] : impl_->os_context.items())
      if (!ctx.contains(k)) ctx[k] = v;
    if (!ctx.contains("trace"))
      ctx["trace"] = {{"trace_id", impl_->trace_id}, {"span_id", impl_->trace_id.substr(0, 16)}};
  }
  // The event's own breadcrumbs first, then the scope's, newest last, within the limit.
  auto values = nlohmann::json::array();
  if (event.contains("breadcrumbs")) {
    const auto& b = event["breadcrumbs"];
    const auto& arr = b.is_object() && b.contains("values") ? b["values"] : b;
    if (arr.is_array())
      for (const auto& c : arr) values.push_back(c);
  }
  for (const auto& c : impl_->crumbs) values.push_back(c.to_json());
  if (values.size() > options_.max_breadcrumbs)
    values.erase(values.begin(),
                 values.begin() + static_cast<std::ptrdiff_t>(values.size() - options_.max_breadcrumbs));
  if (values.empty())
    event.erase("breadcrumbs");
  else
    event["breadcrumbs"] = {{"values", std::move(values)}};
  scrub_secrets(event);

  env.headers = impl_->envelope_headers(id);
  env.items.push_back({{{"type", "event"}}, event.dump()});
  for (const auto& a : attachments) env.items.push_back(a.to_item());
  return env;
}

std::string Client::capture_event(nlohmann::json event, std::vector<Attachment> attachments) {
  auto env = event_envelope(event, std::move(attachments));
  if (env.items.empty()) return {};
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return {};
  impl_->enqueue_locked(env);
  auto level = event["level"].is_string() ? event["level"].get<std::string>() : "";
  if (impl_->session && (level == "error" || level == "fatal")) {
    ++impl_->session_errors;
    impl_->enqueue_locked(impl_->session_envelope_locked("ok", false));
  }
  return event["event_id"].get<std::string>();
}

Result<int> Client::deliver(const Envelope& envelope, std::chrono::milliseconds timeout) {
  if (!is_active()) return qm::fail("the reporting client has no address");
  net::Easy curl;
  if (!curl) return qm::fail("error sending request");
  return impl_->send(curl, envelope.serialize(), timeout);
}

void Client::capture_log(log::Level level, std::string_view target, std::string_view message,
                         std::span<const log::Field> fields) {
  if (!is_active() || !options_.enable_logs) return;
  auto attr = [](std::string_view v) { return nlohmann::json{{"value", v}, {"type", "string"}}; };
  nlohmann::json attrs = {{"sentry.release", attr(options_.release)},
                          {"sentry.sdk.name", attr(kSdkName)},
                          {"sentry.sdk.version", attr(kSdkVersion)},
                          {"logger.name", attr(target)}};
  if (options_.environment) attrs["sentry.environment"] = attr(*options_.environment);
  for (const auto& f : fields) {
    std::string key(f.key);
    attrs[key] = attr(is_secret_key(key) ? std::string(kFiltered) : scrub_logged(f.value));
  }
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return;
  nlohmann::json entry = {{"timestamp", unix_seconds(std::chrono::system_clock::now())},
                          {"trace_id", impl_->trace_id},
                          {"level", log::level_words(level).lower},
                          {"body", scrub_logged(message)},
                          {"attributes", std::move(attrs)}};
  if (impl_->logs.empty()) impl_->logs_due = std::chrono::steady_clock::now() + kLogDelay;
  impl_->logs.push_back(std::move(entry));
  if (impl_->logs.size() >= kLogBatch)
    impl_->move_logs_locked();
  else
    impl_->cv.notify_one();
}

void Client::capture_log_record(const log::Record& r) {
  switch (r.level) {
    case log::Level::Error: {
      nlohmann::json event = {
          {"level", "error"}, {"logger", r.target}, {"logentry", {{"formatted", cap_logged(r.message)}}}};
      if (!r.fields.empty()) event["extra"] = fields_object(r.fields);
      capture_event(std::move(event));
      capture_log(r.level, r.target, r.message, r.fields);
      break;
    }
    case log::Level::Warn:
    case log::Level::Info: {
      Breadcrumb b;
      b.type = "default";
      b.category = std::string(r.target);
      b.level = std::string(breadcrumb_level(r.level));
      b.message = cap_logged(r.message);
      b.data = fields_object(r.fields);
      add_breadcrumb(std::move(b));
      capture_log(r.level, r.target, r.message, r.fields);
      break;
    }
    case log::Level::Debug:
    case log::Level::Trace:
      break;
  }
}

void Client::send_raw_envelope(std::string bytes) {
  if (!is_active()) return;
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return;
  impl_->push_locked(std::move(bytes));
}

bool Client::flush(std::chrono::milliseconds timeout) {
  return impl_->flush(timeout);
}

void Client::close() {
  if (!impl_ || !impl_->worker.joinable()) return;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->stopping) return;
    if (impl_->session) impl_->enqueue_locked(impl_->session_envelope_locked("exited", false));
  }
  impl_->flush(options_.shutdown_timeout);
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    impl_->abort = true;  // an upload still running past the time-out is cut off
    impl_->cv.notify_all();
  }
  impl_->worker.join();
}

std::shared_ptr<Client> init_sentry() {
  ClientOptions o;
  o.dsn = std::string(built_in_dsn());
  o.release = release_name();
  return Client::create(std::move(o));
}

}  // namespace qm::reporting
