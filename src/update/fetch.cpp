#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/product.h"
#include "net/curl.h"
#include "net/redirect.h"
#include "net/url.h"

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

// Follows redirects itself, so that every hop passes check_url, not only the first.
Result<void> run(const std::string& first_url, FetchLimits limits, bool allow_loopback_http, Transfer& t) {
  net::Easy easy;
  if (!easy) return fail("error sending request for url (" + first_url + ")");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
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
  for (unsigned hop = 0;; ++hop) {
    if (auto r = check_url(url, allow_loopback_http); !r) {
      if (hop == 0) return r;
      return fail("the update server at " + first_url + " redirected: " + r.error().text());
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the transfer from " + first_url + " timed out");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    net::apply_transfer_options(easy, {.protocols = allow_loopback_http ? "http,https" : "https",
                                       .user_agent = product::kUserAgent.data(),
                                       .timeout = left,
                                       .connect_timeout = std::chrono::seconds(10)});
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
    if (net::is_followed_redirect(status) && curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
        next) {
      if (hop >= net::kMaxRedirects)
        return fail("the update server at " + first_url + " redirected too often");
      url = next;
      continue;
    }
    return fail("the update server answered HTTP status " + std::to_string(status) + " for url (" + url +
                ")");
  }
}

}  // namespace

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  // The scheme and host as libcurl reads the url, so the check sees what the transfer will use.
  if (const auto parsed = net::Url::parse(url); parsed && !parsed->host().empty()) {
    const std::string scheme = parsed->scheme();
    if (scheme == "https") return {};
    if (allow_loopback_http && scheme == "http" && net::may_use_plain_http(parsed->host())) return {};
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
