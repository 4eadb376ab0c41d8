#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "api/http_client.h"
#include "common/product.h"

namespace qm::update {
namespace {

struct Transfer {
  std::function<bool(const char*, size_t)> sink;  // false: stop
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
  CURL* easy = nullptr;
};

// Only a 2xx reply's body is the content; a redirect's or an error's is read and dropped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;
  return t->sink(data, n) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme and host as libcurl reads the url, so the check sees what the transfer will use.
bool scheme_and_host(std::string_view url, std::string& scheme, std::string& host) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
  scheme = part;
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return false;
  host = part;
  curl_free(part);
  return !host.empty();
}

constexpr long kMaxRedirects = 10;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows redirects itself, so that every hop passes check_url, not only the first.
Result<void> run(const std::string& first_url, FetchLimits limits, bool allow_loopback_http, Transfer& t) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("error sending request for url (" + first_url + ")");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(e, CURLOPT_USERAGENT, product::kUserAgent.data());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  t.max_bytes = limits.max_bytes;
  t.easy = e;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string url = first_url;
  for (long hop = 0;; ++hop) {
    if (auto r = check_url(url, allow_loopback_http); !r) {
      if (hop == 0) return r;
      return fail("the update server at " + first_url + " redirected: " + r.error().text());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the transfer from " + first_url + " timed out");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(e);
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return fail("the reply from " + url + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the transfer from " + url + " was cancelled");
    if (rc != CURLE_OK) {
      Error err("error sending request for url (" + url + ")");
      err.caused_by(*errbuf ? errbuf : curl_easy_strerror(rc));
      return fail(std::move(err));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return {};
    const char* next = nullptr;
    if (is_redirect(status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (hop >= kMaxRedirects) return fail("the update server at " + first_url + " redirected too often");
      url = next;
      continue;
    }
    return fail("the update server answered HTTP status " + std::to_string(status) + " for url (" + url +
                ")");
  }
}

}  // namespace

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  std::string scheme, host;
  if (scheme_and_host(url, scheme, host)) {
    if (scheme == "https") return {};
    if (allow_loopback_http && scheme == "http" && api::is_loopback_host(host)) return {};
  }
  return fail("refusing a non-HTTPS update url (" + std::string(url) + ")");
}

Result<std::string> fetch_text(const std::string& url, FetchLimits limits, bool allow_loopback_http,
                               const std::atomic<bool>* cancel) {
  std::string body;
  Transfer t;
  t.cancel = cancel;
  t.sink = [&](const char* data, size_t n) {
    body.append(data, n);
    return true;
  };
  if (auto r = run(url, limits, allow_loopback_http, t); !r) return fail(r.error());
  return body;
}

Result<void> fetch_to_file(const std::string& url, const std::filesystem::path& file, FetchLimits limits,
                           bool allow_loopback_http, const std::atomic<bool>* cancel) {
  // Owner-only whatever the umask, like the folder it is in.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(fd < 0 ? nullptr : ::fdopen(fd, "wb"), &std::fclose);
  if (!out) {
    if (fd >= 0) ::close(fd);
    return fail("cannot create the download file " + file.string());
  }
  Transfer t;
  t.cancel = cancel;
  t.sink = [&](const char* data, size_t n) { return std::fwrite(data, 1, n, out.get()) == n; };
  auto r = run(url, limits, allow_loopback_http, t);
  const bool closed = std::fclose(out.release()) == 0;
  if (r && !closed) r = fail("cannot write the download file " + file.string());
  if (!r) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return r;
}

}  // namespace qm::update
