#pragma once
// What a reply tells beside its record, for the senders that act on it: the service's own time
// (its Date), the pause it asks for (Retry-After), whether a request that got no reply may still
// have reached the service, and whether a success came from the service at all.
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "api/api_client.h"
#include "api/http_client.h"
#include "common/error.h"
#include "wire/records.h"

namespace qm::api {

using ServiceTime = std::chrono::system_clock::time_point;

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"); none for anything else.
std::optional<ServiceTime> parse_http_date(std::string_view text);

// The reply's Retry-After as a wait from now: seconds as given (at most a day), or a date
// measured from the reply's own Date (the local clock without one), never below zero; none
// without a readable one.
std::optional<std::chrono::seconds> retry_after(const Response& response);

// A failure without a reply after the request had gone out (a time-out, a connection cut before
// the reply): the service may have acted on it. False for a request that surely did not leave
// (no name, no connection, no TLS) and for every failure that is not the HTTP client's.
bool request_left(const Error& error);

// The judgement of a row that reads no reply record: a status from 400 to 599 fails with the
// client's status error, and a success must still be the service's kind of reply (JSON, or no
// body): a page that a proxy or a captive portal answered with did not come from the service.
Result<void> status_only_check(const Response& response);

// The heartbeat post as ApiClient::post_heartbeat sends it, with its reply left to the caller.
asio::awaitable<Result<Response>> post_heartbeat_reply(const ApiClient& api, std::string_view access_token,
                                                       const wire::HeartbeatBody& body);

// The realtime token with the service's time of its reply, by which its expiry is to be read.
struct RealtimeTokenReply {
  wire::RealtimeTokenResponse token;
  std::optional<ServiceTime> date;
};
asio::awaitable<Result<RealtimeTokenReply>> realtime_token_reply(const ApiClient& api,
                                                                 std::string_view access_token);

}  // namespace qm::api
