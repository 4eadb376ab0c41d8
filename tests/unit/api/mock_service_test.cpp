// The mock service itself: ports, scripting order, recording and waiting.
#include <gtest/gtest.h>

#include <thread>

#include "api_test_support.h"

namespace qm::api::testing {
namespace {

using MockServiceTest = ApiFixture;

TEST(MockServicePorts, NeverCarryStatusDigits) {
  for (int i = 0; i < 20; ++i) {
    mock::MockService m;
    const auto digits = std::to_string(m.port());
    EXPECT_EQ(digits.find("401"), std::string::npos);
    EXPECT_EQ(digits.find("403"), std::string::npos);
    EXPECT_EQ(digits.find("429"), std::string::npos);
    EXPECT_EQ(m.base_url(), "http://127.0.0.1:" + digits);
  }
}

TEST_F(MockServiceTest, OnceAnswersComeFirstThenTheStandingOneThenTheDefault) {
  auto client = http();
  mock_.on("GET", "/p", mock::Reply::text(200, "standing"));
  mock_.once("GET", "/p", mock::Reply::text(201, "first"));
  mock_.once("GET", "/p", mock::Reply::text(202, "second"));
  mock_.set_default(mock::Reply::text(418, "default"));
  std::vector<std::string> bodies;
  for (const char* path : {"/p", "/p", "/p", "/q?x=1"}) {
    Request req;
    req.url = mock_.base_url() + path;
    auto r = run(client.send(req));
    ASSERT_TRUE(r);
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "standing", "default"}));
  EXPECT_EQ(mock_.count("/p"), 3u);
  auto q = mock_.wait_for("/q", 1, std::chrono::seconds(1));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query, "x=1");
  EXPECT_EQ(q->query_param("x"), "1");
}

TEST_F(MockServiceTest, WaitForGivesUpAfterItsLimit) {
  EXPECT_FALSE(mock_.wait_for("/never-sent", 1, std::chrono::milliseconds(20)));
}

TEST_F(MockServiceTest, StopEndsRequestsThatAreNeverAnswered) {
  mock_.on("GET", "/hang", mock::Reply::never());
  auto client = http();
  std::thread stopper([this] {
    ASSERT_TRUE(mock_.wait_for("/hang"));
    mock_.stop();
  });
  Request req;
  req.url = mock_.base_url() + "/hang";
  auto r = run(client.send(req));
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error sending request for url (" + req.url + ")");
}

}  // namespace
}  // namespace qm::api::testing
