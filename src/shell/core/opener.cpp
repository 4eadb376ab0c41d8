#include "shell/detail/opener.h"

#include <utility>

namespace qm::shell::detail {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// One argument of a $BROWSER command with the link put in; false when it held no "%s".
bool put_link(std::string& arg, const std::string& url) {
  std::string out;
  bool used = false;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '%' && i + 1 < arg.size() && (arg[i + 1] == 's' || arg[i + 1] == '%')) {
      if (arg[i + 1] == 's') {
        out += url;
        used = true;
      } else {
        out += '%';
      }
      ++i;
    } else {
      out += arg[i];
    }
  }
  arg = std::move(out);
  return used;
}

}  // namespace

std::vector<std::vector<std::string>> link_openers(const std::string& url,
                                                   const std::optional<std::string>& browser) {
  std::vector<std::vector<std::string>> out{{"xdg-open", url}};
  if (browser) {
    size_t start = 0;
    while (start <= browser->size()) {
      auto end = browser->find(':', start);
      if (end == std::string::npos) end = browser->size();
      auto command = words(browser->substr(start, end - start));
      if (!command.empty()) {
        bool used = false;
        for (size_t i = 1; i < command.size(); ++i) used = put_link(command[i], url) || used;
        if (!used) command.push_back(url);
        out.push_back(std::move(command));
      }
      start = end + 1;
    }
  }
  out.push_back({"x-www-browser", url});
  out.push_back({"sensible-browser", url});
  return out;
}

}  // namespace qm::shell::detail
