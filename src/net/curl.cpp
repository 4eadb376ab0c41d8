#include "net/curl.h"

#include <utility>

namespace qm::net {

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

Easy::Easy() : easy_(curl_ready() ? curl_easy_init() : nullptr) {}

Easy::~Easy() {
  close();
}

Easy::Easy(Easy&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)), headers_(std::exchange(other.headers_, nullptr)) {}

Easy& Easy::operator=(Easy&& other) noexcept {
  if (this != &other) {
    close();
    easy_ = std::exchange(other.easy_, nullptr);
    headers_ = std::exchange(other.headers_, nullptr);
  }
  return *this;
}

bool Easy::add_header(const char* line) {
  curl_slist* longer = curl_slist_append(headers_, line);
  if (!longer) return false;
  headers_ = longer;
  return easy_ && curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
}

void Easy::reset() {
  if (easy_) curl_easy_reset(easy_);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

void Easy::close() {
  // The handle first: it may still point at the list.
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
  easy_ = nullptr;
  headers_ = nullptr;
}

bool request_left(const Easy& easy) {
  // libcurl adds the size of each request it has written out, across redirects and resends.
  long sent = 0;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) return true;
  return sent > 0;
}

bool sent_before_failing(int code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

int no_reply_code(CURLcode code, bool request_left) {
  if (request_left) return sent_before_failing(code) ? code : CURLE_RECV_ERROR;
  return sent_before_failing(code) ? CURLE_COULDNT_CONNECT : code;
}

bool apply_transfer_options(const Easy& easy, const TransferOptions& options) {
  CURL* e = easy.get();
  if (!e) return false;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_PROTOCOLS_STR, options.protocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  if (options.user_agent) set(CURLOPT_USERAGENT, options.user_agent);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  return ok;
}

}  // namespace qm::net
