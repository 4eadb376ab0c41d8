// The process-wide pipeline as start-up installs it: settings from the environment, GLib's
// records forwarded, installed once. A program of its own: it replaces the process's sink.
#include <cstdlib>

#include <glib.h>
#include <gtest/gtest.h>

#include "ingest.h"
#include "reporting/log_pipeline.h"

namespace qm::reporting {
namespace {

TEST(InitLogging, ReadsTheEnvironmentAndForwardsGlibRecords) {
  mock::MockService mock;
  mock.on("POST", test::kIngestPath, mock::Reply::json(200, "{}"));
  auto o = test::ingest_options(mock);
  o.auto_session_tracking = false;
  auto client = Client::create(o);
  ::setenv(kLogFilterVar, "info,quillmarsh_agent_lib=loud", 1);
  ::setenv("NO_COLOR", "1", 1);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(init_logging(client));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quillmarsh_agent_lib=loud"), std::string::npos) << err;
  EXPECT_FALSE(init_logging(client));  // a second pipeline cannot be installed

  ::testing::internal::CaptureStdout();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme parsing error: %d", 7);
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "hidden detail");
  log::info("quillmarsh_agent_lib::app", "setup: done", {{"windows", "1"}});
  log::debug("quillmarsh_agent_lib::app", "setup: hidden");
  auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find(" WARN Gtk: theme parsing error: 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO quillmarsh_agent_lib::app: setup: done windows=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);  // NO_COLOR is set

  auto crumbs = client->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].category, "Gtk");
  EXPECT_EQ(crumbs[0].level, "warning");
  EXPECT_EQ(crumbs[0].message, "theme parsing error: 7");
  EXPECT_EQ(crumbs[1].message, "setup: done");
  EXPECT_EQ(crumbs[1].data["windows"], "1");
  log::set_sink(nullptr);
  client->close();
}

}  // namespace
}  // namespace qm::reporting
