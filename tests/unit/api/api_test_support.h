#pragma once
// Shared fixture: a runtime, a loopback mock service and a way to run one request to completion.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "common/log.h"
#include "common/runtime.h"
#include "mock_service.h"
#include "test_support.h"

namespace qm::api::testing {

using test::CapturingSink;

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink_); }
  void TearDown() override { log::set_sink(nullptr); }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = runtime_.block_on(std::move(task), std::chrono::seconds(30));
    if (!out) throw std::runtime_error("request did not complete");
    return std::move(*out);
  }

  ApiClient api(std::string base) {
    auto c = ApiClient::create(std::move(base), runtime_);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  ApiClient api() { return api(mock_.base_url()); }

  HttpClient http(HttpOptions options = {}) {
    auto c = HttpClient::create(runtime_, std::move(options));
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }

  Runtime runtime_{2};
  mock::MockService mock_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

}  // namespace qm::api::testing
