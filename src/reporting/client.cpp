#include "reporting/client.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/product.h"
#include "common/signal_stack.h"
#include "common/text.h"

#ifndef QM_SENTRY_DSN
#define QM_SENTRY_DSN ""
#endif

namespace qm::reporting {

namespace {

constexpr std::string_view kSdkName = "quillmarsh.native";
constexpr std::string_view kSdkVersion = product::kPackageVersion;
constexpr std::size_t kLogBatch = 100;
constexpr std::size_t kMaxQueue = 100;
constexpr auto kLogDelay = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kRequestTimeout{15000};

double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string_view log_level_name(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "error";
    case log::Level::Warn:
      return "warn";
    case log::Level::Info:
      return "info";
    case log::Level::Debug:
      return "debug";
    case log::Level::Trace:
      return "trace";
  }
  return "info";
}

std::string_view breadcrumb_level(log::Level level) {
  return level == log::Level::Warn ? "warning" : log_level_name(level);
}

nlohmann::json fields_object(std::span<const log::Field> fields) {
  auto obj = nlohmann::json::object();
  for (const auto& f : fields) obj[std::string(f.key)] = f.value;
  return obj;
}

}  // namespace

// ---- reporting address ----------------------------------------------------------------------

Result<Dsn> Dsn::parse(std::string_view text) {
  Dsn d;
  auto bad = [&](std::string_view why) {
    return qm::fail(fmt::format("invalid reporting address: {}", why));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  d.scheme = text::ascii_lower(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme is not http or https");
  auto rest = text.substr(sep + 3);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return bad("no public key");
  auto user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return bad("empty public key");

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  auto hostport = rest.substr(0, slash);
  auto path = rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (hostport.empty()) return bad("no host");
  std::string_view host = hostport;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = hostport.substr(0, close + 1);
    hostport = hostport.substr(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return bad("bad host");
  } else {
    auto c = hostport.rfind(':');
    host = hostport.substr(0, c);
    hostport = c == std::string_view::npos ? std::string_view() : hostport.substr(c);
  }
  if (host.empty()) return bad("no host");
  d.host = std::string(host);
  if (!hostport.empty()) {
    auto digits = hostport.substr(1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad("bad port");
    d.port = std::stoi(std::string(digits));
    if (d.port == 0 || d.port > 65535) return bad("bad port");
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty() ||
      !std::all_of(d.project_id.begin(), d.project_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("project id is not a number");
  return d;
}

std::string Dsn::to_string() const {
  std::string out = scheme + "://" + public_key;
  if (!secret_key.empty()) out += ":" + secret_key;
  out += "@" + host;
  if (port) out += fmt::format(":{}", port);
  return out + path + "/" + project_id;
}

std::string Dsn::envelope_url() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", port);
  return out + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  std::string out = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName,
                                kSdkVersion, public_key);
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

std::string_view built_in_dsn() {
  return QM_SENTRY_DSN;
}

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

// ---- secrets --------------------------------------------------------------------------------

namespace {

// The words that make a key secret wherever they stand in it ("refresh_token", "X-Api-Key"), and
// the short ones that are secret only alone ("code" but not "barcode").
constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "secret",     "token",       "authorization", "api_key", "apikey",
    "api-key",  "cookie", "credential", "private_key", "code_verifier", "anon_key"};
constexpr std::string_view kSecretNames[] = {"code", "auth", "pwd", "pass", "otp", "sentry_key", "state"};

constexpr std::string_view kFiltered = "[Filtered]";

// What may stand in a key of a "key=value" pair: everything but blanks, controls and the
// characters that end or frame a pair in URLs, headers, logs and JSON texts.
bool is_key_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view("&?#;=\"',:/<>(){}|\\").find(ch) == std::string_view::npos;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_base64url(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A label written "key: value" is secret when the thing it names is: its last word is one of
// the secret words ("X-Api-Key", "refresh_token"), so an operation's name that merely holds one
// ("password_reset: request failed") keeps its message. "code" and "auth" stand alone as labels
// too often ("error code: 5", a log target's "::auth:") to count there; in "code=" they do.
bool is_secret_label(std::string_view key) {
  std::string k = text::ascii_lower(key);
  if (k.size() > 1 && k.back() == 's') k.pop_back();
  for (auto s : kSecretWords)
    if (k.ends_with(s)) return true;
  for (auto s : kSecretNames)
    if (k == s && s != "code" && s != "auth") return true;
  return false;
}

// Headers whose value holds blanks ("Basic dXNlcjpw", "sid=1; theme=dark"): all of it, to the end
// of the line, is the secret.
bool is_whole_line_header(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  return k == "cookie" || k == "set-cookie" || k == "authorization" || k == "proxy-authorization";
}

// The length of a JSON Web Token at the start of `s` (three Base64url parts, the first one a JSON
// object's "{\""), or 0.
std::size_t jwt_length(std::string_view s) {
  if (!s.starts_with("eyJ")) return 0;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < s.size() && is_base64url(s[i])) ++i;
    if (part < 2 && (i - start < 4 || i >= s.size() || s[i] != '.')) return 0;
    if (part < 2) ++i;
  }
  return i;
}

// Where the quoted value that opens at `i` ends (after its closing quote), for the quote forms a
// text can hold: "…" with its escapes, '…', and \"…\" inside a JSON text that was itself quoted.
// npos when it does not close.
std::size_t quoted_end(std::string_view s, std::size_t i, std::size_t& open_len) {
  if (s.compare(i, 2, "\\\"") == 0) {
    open_len = 2;
    const auto close = s.find("\\\"", i + 2);
    return close == std::string_view::npos ? close : close + 2;
  }
  open_len = 1;
  const char q = s[i];
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (q == '"' && s[k] == '\\') {
      ++k;
      continue;
    }
    if (s[k] == q) return k + 1;
  }
  return std::string_view::npos;
}

bool opens_quote(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == '"' || s[i] == '\'' || s.compare(i, 2, "\\\"") == 0);
}

}  // namespace

bool is_secret_key(std::string_view key) {
  auto k = text::ascii_lower(key);
  for (auto s : kSecretWords)
    if (k.find(s) != std::string::npos) return true;
  for (auto s : kSecretNames)
    if (k == s) return true;
  return false;
}

// One pass over the text. At the start of each word it looks for the forms a secret takes in a
// log line, a URL, a header written out or a JSON text: "key=value", "key = value", "key: value",
// "\"key\":\"value\"", "Bearer <token>", a bare JSON Web Token, and a URL's "user:password@".
std::string scrub_url(std::string_view text) {
  static constexpr std::string_view kValueEnd = "&#; \"')}>\t\r\n\v\f";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // "scheme://user:password@host": the password, or a user part without one (often a token).
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      const std::size_t auth_end = std::min(text.find_first_of("/?#\\ \t\r\n\"'<>", i), text.size());
      const std::size_t at = text.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
      if (at != std::string_view::npos && at >= i && at < auth_end && at > i) {
        const std::string_view info = text.substr(i, at - i);
        const auto colon = info.find(':');
        if (colon == std::string_view::npos)
          out.append(kFiltered);
        else
          out.append(info.substr(0, colon + 1)).append(kFiltered);
        i = at;
      }
      continue;
    }
    if (!is_key_byte(text[i])) {
      out += text[i++];
      continue;
    }
    if (const std::size_t jwt = jwt_length(text.substr(i)); jwt > 0) {
      out.append(kFiltered);
      i += jwt;
      continue;
    }
    std::size_t key_end = i;
    while (key_end < text.size() && is_key_byte(text[key_end])) ++key_end;
    const auto key = text.substr(i, key_end - i);
    const bool quoted_key = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'');
    out.append(key);
    i = key_end;

    // "Bearer <token>", in any case, after blanks of any kind.
    if (text::ascii_lower(key) == "bearer" && i < text.size() && is_blank(text[i])) {
      std::size_t v = i;
      while (v < text.size() && is_blank(text[v])) ++v;
      const std::size_t end = std::min(text.find_first_of(" \t\r\n\"',;<>()[]{}", v), text.size());
      if (end > v) {
        out.append(text.substr(i, v - i)).append(kFiltered);
        i = end;
      }
      continue;
    }

    // The separator: "=" or ":", with blanks around it, after the key's closing quote.
    std::size_t p = i;
    if (quoted_key && p < text.size() && text[p] == text[i - key.size() - 1])
      ++p;
    else if (quoted_key && text.compare(p, 2, "\\\"") == 0)
      p += 2;
    const std::size_t after_key = p;
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p >= text.size() || (text[p] != '=' && text[p] != ':')) continue;
    const bool colon = text[p] == ':';
    if (colon ? !is_secret_label(key) : !is_secret_key(key)) continue;
    // A tight "key=value" ends at a blank; the spaced and the label forms skip the blanks first.
    std::size_t v = p + 1;
    if (colon || p > after_key)
      while (v < text.size() && is_blank(text[v])) ++v;
    std::size_t end;
    std::size_t open_len = 0;
    if (opens_quote(text, v)) {
      end = quoted_end(text, v, open_len);
      if (end == std::string_view::npos) end = std::min(text.find_first_of("\r\n", v), text.size());
    } else if (colon && is_whole_line_header(key)) {
      end = std::min(text.find_first_of("\r\n", v), text.size());
    } else {
      end = std::min(text.find_first_of(colon ? "&#; \"')}>\t\r\n\v\f," : kValueEnd, v), text.size());
    }
    if (end == v) continue;
    out.append(text.substr(i, v - i));
    if (open_len > 0 && end - v >= 2 * open_len &&
        text.compare(end - open_len, open_len, text.substr(v, open_len)) == 0) {
      out.append(text.substr(v, open_len)).append(kFiltered).append(text.substr(v, open_len));
    } else {
      out.append(kFiltered);
    }
    i = end;
  }
  return out;
}

void scrub_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key()) && !it->is_null() && !it->is_object() && !it->is_array())
        *it = "[Filtered]";
      else if (is_secret_key(it.key()) && (it->is_object() || it->is_array()) && !it->empty())
        *it = "[Filtered]";
      else
        scrub_secrets(*it);
    }
  } else if (value.is_array()) {
    // A header list as [[name, value], ...].
    if (value.size() == 2 && value[0].is_string() && value[1].is_string() &&
        is_secret_key(value[0].get<std::string>())) {
      value[1] = "[Filtered]";
      return;
    }
    for (auto& v : value) scrub_secrets(v);
  } else if (value.is_string()) {
    value = scrub_url(value.get_ref<const std::string&>());
  }
}

// ---- breadcrumbs ----------------------------------------------------------------------------

nlohmann::json Breadcrumb::to_json() const {
  nlohmann::json j = {{"timestamp", timestamp}, {"type", type}, {"level", level}};
  if (!category.empty()) j["category"] = category;
  if (!message.empty()) j["message"] = message;
  if (!data.is_null() && !data.empty()) j["data"] = data;
  return j;
}

Result<Breadcrumb> Breadcrumb::from_json(const nlohmann::json& v) {
  if (!v.is_object()) return qm::fail("breadcrumb: expected an object");
  Breadcrumb b;
  b.timestamp = 0;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return qm::fail(fmt::format("breadcrumb: `{}` is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] :
       {std::pair{"type", &b.type}, {"category", &b.category}, {"level", &b.level}, {"message", &b.message}})
    if (auto r = text(key, *out); !r) return std::unexpected(r.error());
  if (auto it = v.find("timestamp"); it != v.end() && !it->is_null()) {
    if (it->is_number())
      b.timestamp = it->get<double>();
    else
      return qm::fail("breadcrumb: `timestamp` is not a number");
  }
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return qm::fail("breadcrumb: `data` is not an object");
    b.data = *it;
  }
  return b;
}

// ---- transport and scope --------------------------------------------------------------------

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

  Impl(const ClientOptions& o, std::optional<Dsn> d) : options(o), dsn(std::move(d)) {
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

  nlohmann::json envelope_headers(const std::string& event_id = {}) const {
    nlohmann::json h = {{"dsn", dsn->to_string()},
                        {"sent_at", rfc3339_utc(std::chrono::system_clock::now())},
                        {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}}};
    if (!event_id.empty()) h["event_id"] = event_id;
    return h;
  }

  void enqueue_locked(const Envelope& env) { push_locked(env.serialize()); }
  // A service out of reach must not make the queue grow without bound: beyond its limit the
  // newest envelope is dropped.
  void push_locked(std::string bytes) {
    if (queue.size() >= kMaxQueue) return;
    queue.push_back(std::move(bytes));
    cv.notify_one();
  }

  Envelope session_envelope_locked(const char* status, bool init) {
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

  void move_logs_locked() {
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

  // Keeps the two headers that ask for a pause.
  static size_t on_header(char* data, size_t n, size_t m, void* out) {
    std::string_view line(data, n * m);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = text::ascii_lower(line.substr(0, colon));
      auto* l = static_cast<std::pair<std::string, std::string>*>(out);
      if (name == "retry-after")
        l->first = std::string(line.substr(colon + 1));
      else if (name == "x-sentry-rate-limits")
        l->second = std::string(line.substr(colon + 1));
    }
    return n * m;
  }

  // Runs one transfer, looking at the abort flag every few milliseconds so that close() keeps
  // its time-out even while an upload hangs.
  CURLcode perform(CURL* curl) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!abort.load()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_SEND_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(multi, &left);
        result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_SEND_ERROR;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
  }

  Result<int> send(CURL* curl, const std::string& body, std::chrono::milliseconds timeout = kRequestTimeout) {
    std::string auth = "X-Sentry-Auth: " + dsn->auth_header();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_reset(curl);
    std::string url = dsn->envelope_url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    static const std::string user_agent = fmt::format("{}/{}", kSdkName, kSdkVersion);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    std::pair<std::string, std::string> limits;  // Retry-After, X-Sentry-Rate-Limits
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &limits);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_certs ? 0L : 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    auto rc = perform(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return qm::fail(fmt::format("error sending request: {}", curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (auto wait = rate_limit(static_cast<int>(status), limits.first, limits.second)) {
      std::lock_guard l(mu);
      limited_until = std::max(limited_until, std::chrono::steady_clock::now() + *wait);
    }
    return static_cast<int>(status);
  }

  // How long the service asked us to pause. Category-specific limits pause everything: this client
  // sends few envelopes, and one pause is simpler than a table of categories.
  static std::optional<std::chrono::seconds> rate_limit(int status, const std::string& retry_after,
                                                        const std::string& limits) {
    auto seconds = [](std::string_view text) -> std::optional<long> {
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      long v = 0;
      std::size_t digits = 0;
      while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        v = std::min(v * 10 + (text[digits] - '0'), 86400L);
        ++digits;
      }
      return digits ? std::optional<long>(v) : std::nullopt;
    };
    if (!limits.empty()) {
      long max = -1;
      std::string_view rest = limits;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        if (auto v = seconds(rest.substr(0, comma))) max = std::max(max, *v);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      if (max >= 0) return std::chrono::seconds(max);
    }
    if (status == 429) return std::chrono::seconds(seconds(retry_after).value_or(60));
    return std::nullopt;
  }

  void run() {
    CURL* curl = curl_easy_init();
    std::unique_lock l(mu);
    for (;;) {
      if (!logs.empty() && (stopping || std::chrono::steady_clock::now() >= logs_due)) move_logs_locked();
      if (queue.empty()) {
        if (stopping) break;
        if (logs.empty())
          cv.wait(l);
        else
          cv.wait_until(l, logs_due);
        continue;
      }
      std::string body = std::move(queue.front());
      queue.pop_front();
      ++in_flight;
      // Delivery is best effort: a failed send is dropped, never retried into a loop; while the
      // service asked for a pause, envelopes are dropped unsent.
      const bool limited = std::chrono::steady_clock::now() < limited_until;
      l.unlock();
      if (curl && !abort.load() && !limited) (void)send(curl, body);
      l.lock();
      --in_flight;
      idle_cv.notify_all();
    }
    queue.clear();
    idle_cv.notify_all();
    l.unlock();
    if (curl) curl_easy_cleanup(curl);
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu);
    if (!dsn) return true;
    move_logs_locked();
    return idle_cv.wait_for(l, timeout, [&] { return queue.empty() && in_flight == 0; });
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dsn.empty()) {
    if (auto d = Dsn::parse(options_.dsn)) dsn_ = std::move(*d);
  }
  impl_ = std::make_unique<Impl>(options_, dsn_);
}

std::shared_ptr<Client> Client::create(ClientOptions options) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  crumb.message = scrub_url(crumb.message);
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
  CURL* curl = curl_easy_init();
  if (!curl) return qm::fail("error sending request");
  auto status = impl_->send(curl, envelope.serialize(), timeout);
  curl_easy_cleanup(curl);
  return status;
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
    attrs[key] = attr(is_secret_key(key) ? std::string("[Filtered]") : scrub_url(f.value));
  }
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return;
  nlohmann::json entry = {{"timestamp", unix_seconds(std::chrono::system_clock::now())},
                          {"trace_id", impl_->trace_id},
                          {"level", log_level_name(level)},
                          {"body", scrub_url(message)},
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
          {"level", "error"}, {"logger", r.target}, {"logentry", {{"formatted", r.message}}}};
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
      b.message = std::string(r.message);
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
