// The transport: one thread that sends the queued envelopes, one at a time, and keeps to the
// pauses the service asks for.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/text.h"
#include "reporting/detail/client_impl.h"

namespace qm::reporting {

// A service out of reach must not make the queue grow without bound: beyond its limit the
// newest envelope is dropped.
void Client::Impl::push_locked(std::string bytes) {
  if (queue.size() >= kMaxQueue) return;
  queue.push_back(std::move(bytes));
  cv.notify_one();
}

// Keeps the two headers that ask for a pause.
size_t Client::Impl::on_header(char* data, size_t n, size_t m, void* out) {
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
CURLcode Client::Impl::perform(CURL* curl) {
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

Result<int> Client::Impl::send(net::Easy& curl, const std::string& body, std::chrono::milliseconds timeout) {
  const std::string auth = "X-Sentry-Auth: " + dsn->auth_header();
  curl.reset();
  curl.add_header("Content-Type: application/x-sentry-envelope");
  curl.add_header(auth.c_str());
  CURL* e = curl.get();
  const std::string url = dsn->envelope_url();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  static const std::string user_agent = fmt::format("{}/{}", kSdkName, kSdkVersion);
  net::apply_transfer_options(
      curl,
      {.verify_tls = !options.accept_invalid_certs, .user_agent = user_agent.c_str(), .timeout = timeout});
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
  std::pair<std::string, std::string> limits;  // Retry-After, X-Sentry-Rate-Limits
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &limits);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  auto rc = perform(e);
  if (rc != CURLE_OK) return qm::fail(fmt::format("error sending request: {}", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (auto wait = rate_limit(static_cast<int>(status), limits.first, limits.second)) {
    std::lock_guard l(mu);
    limited_until = std::max(limited_until, std::chrono::steady_clock::now() + *wait);
  }
  return static_cast<int>(status);
}

// How long the service asked us to pause. Category-specific limits pause everything: this client
// sends few envelopes, and one pause is simpler than a table of categories.
std::optional<std::chrono::seconds> Client::Impl::rate_limit(int status, const std::string& retry_after,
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

void Client::Impl::run() {
  net::Easy curl;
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
}

bool Client::Impl::flush(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu);
  if (!dsn) return true;
  move_logs_locked();
  return idle_cv.wait_for(l, timeout, [&] { return queue.empty() && in_flight == 0; });
}

}  // namespace qm::reporting
