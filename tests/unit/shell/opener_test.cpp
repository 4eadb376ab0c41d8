/*
 * Checks, case by case, the ordered commands link_openers returns for a URL and an optional
 * $BROWSER value, each command being a vector of separate arguments.
 */
#include "shell/detail/opener.h"

#include <gtest/gtest.h>

namespace qm::shell::detail {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(LinkOpeners, TheDesktopsOpenerThenBrowserThenDebiansChoices) {
  // The & and %20 must come through unchanged, so a result that escaped or expanded the link again
  // would not match.
  const std::string url = "https://example.test/a?b=1&c=%20";
  const Commands desktop_only{{"xdg-open", url}, {"x-www-browser", url}, {"sensible-browser", url}};
  const struct {
    const char* name;
    std::optional<std::string> browser;
    Commands between;  // what $BROWSER adds after xdg-open
  } cases[] = {
      {"no $BROWSER", std::nullopt, {}},
      {"an empty one", "", {}},
      {"a program", "firefox", {{"firefox", url}}},
      {"a command with the link's place", "chromium --new-window %s", {{"chromium", "--new-window", url}}},
      {"the place inside an argument, and a percent sign",
       "b --at=%s --p=100%%",
       {{"b", "--at=" + url, "--p=100%"}}},
      {"several, empty entries and spaces skipped",
       " w3m ::lynx -dump ",
       {{"w3m", url}, {"lynx", "-dump", url}}},
      // The link's own percent signs are never read as places.
      {"a link is put in once", "open %s%s", {{"open", url + url}}},
  };
  for (const auto& c : cases) {
    // The fixed commands frame each case's own: with "firefox" the order is xdg-open, firefox,
    // x-www-browser, sensible-browser, and an empty between leaves desktop_only as it is.
    Commands expected{desktop_only.front()};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.insert(expected.end(), desktop_only.begin() + 1, desktop_only.end());
    // A mismatch doesn't end the loop, so the name tells which case failed.
    EXPECT_EQ(link_openers(url, c.browser), expected) << c.name;
  }
}

}  // namespace
}  // namespace qm::shell::detail
