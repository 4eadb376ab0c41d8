// Log records through the pipeline and the client to the loopback ingest.
#include <atomic>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ingest.h"
#include "reporting/log_pipeline.h"

namespace qm::reporting {
namespace {

using test::payloads;
constexpr std::string_view kTarget = "quillmarsh_agent_lib::auth";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { mock_.on("POST", test::kIngestPath, mock::Reply::json(200, "{}")); }

  mock::MockService mock_;
  std::ostringstream out_;
};

// One round of records under a filter: what becomes breadcrumbs of the error event and what
// becomes log entries.
TEST_F(IngestTest, ErrorRecordBecomesEventWithEarlierRecordsAsBreadcrumbs) {
  struct Case {
    const char* filter;
    std::vector<std::string> breadcrumbs;  // "level message"
    std::vector<std::string> logs;         // "level body"
  } cases[] = {
      {"", {}, {"error refresh: failed"}},
      {"info",
       {"info sign_in: started", "warning heartbeat: slow"},
       {"info sign_in: started", "warn heartbeat: slow", "error refresh: failed"}},
      {"warn", {"warning heartbeat: slow"}, {"warn heartbeat: slow", "error refresh: failed"}},
      // DEBUG is printed but never reaches the client.
      {"debug",
       {"info sign_in: started", "warning heartbeat: slow"},
       {"info sign_in: started", "warn heartbeat: slow", "error refresh: failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    mock_.clear_requests();
    auto client = Client::create(test::ingest_options(mock_));
    auto logger =
        std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    auto sink = make_log_pipeline(client, {LogFilter::parse(c.filter), false, logger});
    auto emit = [&](log::Level level, std::string_view msg, std::initializer_list<log::Field> fields) {
      if (sink->enabled(level, kTarget))
        sink->write({level, kTarget, msg, std::span<const log::Field>(fields.begin(), fields.size())});
    };
    emit(log::Level::Info, "sign_in: started", {{"email", "a@b.c"}});
    emit(log::Level::Warn, "heartbeat: slow", {{"password", "hunter2"}});
    emit(log::Level::Debug, "presence: tick", {});
    emit(log::Level::Error, "refresh: failed", {{"status", "503"}, {"refresh_token", "rt-secret"}});
    ASSERT_TRUE(client->flush(std::chrono::seconds(10)));

    auto events = payloads(mock_, "event");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["release"], release_name());
    EXPECT_EQ(e["logger"], kTarget);
    EXPECT_EQ(e["logentry"]["formatted"], "refresh: failed");
    EXPECT_EQ(e["extra"]["status"], "503");
    EXPECT_EQ(e["extra"]["refresh_token"], "[Filtered]");
    std::vector<std::string> crumbs;
    if (e.contains("breadcrumbs"))
      for (const auto& b : e["breadcrumbs"]["values"]) {
        crumbs.push_back(b.value("level", "") + " " + b.value("message", ""));
        EXPECT_EQ(b["category"], kTarget);
        if (b.contains("data") && b["data"].contains("password")) {
          EXPECT_EQ(b["data"]["password"], "[Filtered]");
        }
      }
    EXPECT_EQ(crumbs, c.breadcrumbs);

    std::vector<std::string> logs;
    for (const auto& batch : payloads(mock_, "log"))
      for (const auto& item : batch["items"]) {
        logs.push_back(item.value("level", "") + " " + item.value("body", ""));
        EXPECT_EQ(item["attributes"]["sentry.release"]["value"], release_name());
        if (item["attributes"].contains("password")) {
          EXPECT_EQ(item["attributes"]["password"]["value"], "[Filtered]");
        }
      }
    EXPECT_EQ(logs, c.logs);
    // Secrets never reach standard output either.
    EXPECT_EQ(out_.str().find("hunter2"), std::string::npos);
    EXPECT_EQ(out_.str().find("rt-secret"), std::string::npos);
    EXPECT_NE(out_.str().find("refresh_token=[Filtered]"), std::string::npos);
    client->close();
  }
}

TEST_F(IngestTest, OneSessionPerRunEndsAsExited) {
  auto client = Client::create(test::ingest_options(mock_));
  client->capture_event({{"message", "x"}, {"level", "error"}});
  client->close();
  auto sessions = payloads(mock_, "session");
  ASSERT_EQ(sessions.size(), 3u);  // start, the error, the end
  for (const auto& s : sessions) EXPECT_EQ(s["sid"], sessions[0]["sid"]);
  EXPECT_EQ(sessions[0]["init"], true);
  EXPECT_EQ(sessions[0]["status"], "ok");
  EXPECT_EQ(sessions[1]["errors"], 1);
  EXPECT_EQ(sessions[2]["status"], "exited");
  EXPECT_EQ(sessions[2]["attrs"]["release"], release_name());
  auto req = mock_.requests(test::kIngestPath).at(0);
  EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(req.header("X-Sentry-Auth")->find("sentry_key=0123456789abcdef0123456789abcdef"),
            std::string::npos);
}

// The service's request to pause is honoured: what comes next is dropped unsent.
TEST_F(IngestTest, RateLimitedClientSendsNothingMore) {
  const std::vector<std::pair<std::string, std::string>> answers[] = {
      {{"Retry-After", "60"}},
      {{"X-Sentry-Rate-Limits", "60:error:organization, 5:transaction:project"}},
  };
  for (const auto& headers : answers) {
    SCOPED_TRACE(headers[0].first);
    mock_.clear_requests();
    auto reply = mock::Reply::json(headers[0].first == "Retry-After" ? 429 : 200, "{}");
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
    mock_.once("POST", test::kIngestPath, reply);
    auto o = test::ingest_options(mock_);
    o.auto_session_tracking = false;
    auto client = Client::create(o);
    client->capture_event({{"message", "first"}});
    ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
    client->capture_event({{"message", "second"}});
    ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
    EXPECT_EQ(mock_.count(test::kIngestPath), 1u);
  }
}

// While the ingest is stuck, the queue keeps at most 100 envelopes and drops the rest.
TEST_F(IngestTest, QueueIsBoundedWhileTheIngestIsStuck) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> seen{0};
  mock_.on("POST", test::kIngestPath, [&, released](const mock::RecordedRequest&) {
    if (seen.fetch_add(1) == 0) released.wait();
    return mock::Reply::json(200, "{}");
  });
  auto o = test::ingest_options(mock_);
  o.auto_session_tracking = false;
  auto client = Client::create(o);
  client->capture_event({{"message", "first"}});
  ASSERT_TRUE(mock_.wait_for(test::kIngestPath));  // in flight, held by the ingest
  for (int i = 0; i < 150; ++i) client->capture_event({{"message", std::to_string(i)}});
  release.set_value();
  ASSERT_TRUE(client->flush(std::chrono::seconds(20)));
  EXPECT_EQ(mock_.count(test::kIngestPath), 101u);
}

// An ingest that never answers cannot hold up the end of the program: close() gives up after
// the shutdown time-out.
TEST_F(IngestTest, CloseGivesUpOnAnIngestThatNeverAnswers) {
  mock_.on("POST", test::kIngestPath, mock::Reply::never());
  auto o = test::ingest_options(mock_);
  o.shutdown_timeout = std::chrono::milliseconds(200);
  auto client = Client::create(o);
  client->capture_event({{"message", "x"}});
  ASSERT_TRUE(mock_.wait_for(test::kIngestPath));
  client->close();  // returns: the hanging upload was cut off
}

}  // namespace
}  // namespace qm::reporting
