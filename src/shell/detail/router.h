#pragma once
// Routes a page's invocation: the permission check, the shell's own commands (window, event,
// app, process), the registered plugins, then the app's invoke handler.
#include "shell/shell.h"

namespace qm::shell::detail {

// The shell's own commands the router serves ("plugin:window|hide", …): the pages may call only
// these of the window, event and app commands, whatever the grants allow.
std::vector<std::string> served_shell_commands();

class Router {
 public:
  Router(std::vector<Plugin> plugins, InvokeHandler handler, PermissionTable permissions);

  // Answers the invocation (now or later through its resolver).
  void dispatch(AppHandle& app, Invocation& invocation) const;

  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  bool shell_command(AppHandle& app, const std::string& plugin, const std::string& command,
                     Invocation& invocation) const;

  std::vector<Plugin> plugins_;
  InvokeHandler handler_;
  PermissionTable permissions_;
};

}  // namespace qm::shell::detail
