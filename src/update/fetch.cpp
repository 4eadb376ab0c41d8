#include "update/fetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "common/product.h"

namespace qm::update {
namespace {

struct Transfer {
  std::function<bool(const char*, size_t)> sink;  // false: stop
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->received += n;
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  return t->sink(data, n) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  auto rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

Result<void> run(const std::string& url, FetchLimits limits, bool allow_loopback_http, Transfer& t) {
  if (auto r = check_url(url, allow_loopback_http); !r) return r;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("error sending request for url (" + url + ")");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  const char* protocols = allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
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
  if (status < 200 || status > 299)
    return fail("the update server answered HTTP status " + std::to_string(status) + " for url (" + url +
                ")");
  return {};
}

}  // namespace

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://") && !host_of(url).empty()) return {};
  if (allow_loopback_http && url.starts_with("http://")) {
    const auto host = host_of(url);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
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
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) return fail("cannot create the download file " + file.string());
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
