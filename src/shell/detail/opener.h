#pragma once
// What opens a web link where no program is registered as the default handler of web links.
#include <optional>
#include <string>
#include <vector>

namespace qm::shell::detail {

// The commands to try, in order, each a program and its arguments, run without a shell: the
// desktop's opener (xdg-open), each command of $BROWSER (colon-separated; "%s" in it stands for the
// link and "%%" for "%", else the link comes last), then Debian's choices of a browser
// (x-www-browser, sensible-browser). Only the first one reports through its exit status whether it
// opened the link.
std::vector<std::vector<std::string>> link_openers(const std::string& url,
                                                   const std::optional<std::string>& browser);

}  // namespace qm::shell::detail
