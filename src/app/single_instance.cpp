#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtk/gtk.h>

#include "platform/files.h"
#include "shell/gtk/gtk_shell.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockFile = "instance.lock";
constexpr const char* kObjectPath = "/app/quillmarsh/agent/Instance";
constexpr const char* kInterface = "app.quillmarsh.agent.Instance";
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="app.quillmarsh.agent.Instance">
    <method name="ShowTrayPanel"/>
    <method name="RunAction"><arg name="action" type="s" direction="in"/></method>
  </interface>
</node>)XML";
// How long a later start waits for the first one to be ready to answer (its start-up).
constexpr auto kReachLimit = 20s;

void say(const std::string& line) {
  std::fprintf(stderr, "quillmarsh-agent: %s\n", line.c_str());
}

// A start that ends without an agent tells the member why: a line on standard error and, where
// there is a display, a message dialog (the start may come from a menu, with no terminal).
void tell(const std::string& line, const std::string& message) {
  say(line);
  if (!shell::gtk::init_toolkit()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillmarsh");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// What the lock holder wrote: its bus name, then the id of its session bus, each on a line of its
// own; none until it finished writing (the line feed comes last). An empty name when the holder
// has no session bus.
struct Holder {
  std::string name;
  std::string bus_id;
};
std::optional<Holder> holder(int fd) {
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || buf[n - 1] != '\n') return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n - 1));
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) return Holder{std::string(text), {}};
  return Holder{std::string(text.substr(0, lf)), std::string(text.substr(lf + 1))};
}

constexpr const char* kElsewhere =
    "Quillmarsh is already running in another session of this user. Quit it there to use it here.";

// True once the holder answered; an error text otherwise. A plain start asks it to show its panel.
bool ask_holder(GDBusConnection* bus, const std::string& name, const std::optional<std::string>& action,
                std::string& error) {
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, name.c_str(), kObjectPath, kInterface, action ? "RunAction" : "ShowTrayPanel",
      action ? g_variant_new("(s)", action->c_str()) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      5000, nullptr, &err);
  if (reply) return true;
  error = err && err->message ? err->message : "no answer";
  return false;
}

}  // namespace

std::shared_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& data_dir,
                                                      const std::optional<std::string>& action) {
  // Ours alone, also when an earlier build left it open to others.
  (void)platform::create_own_dir(data_dir);  // the open below reports a failure
  const auto path = data_dir / kLockFile;
  g_autoptr(GDBusConnection) bus = nullptr;
  std::string last_error = "it is still starting";
  const auto deadline = std::chrono::steady_clock::now() + kReachLimit;
  // Without the lock a second agent could run on the same files: no start.
  const auto no_lock = [&](int err) {
    tell(
        "cannot lock " + path.string() + ": " + platform::errno_text(err),
        "Quillmarsh cannot start: " + path.string() + " cannot be used (" + platform::errno_text(err) + ").");
    return nullptr;
  };
  for (;;) {
    // A lock another user planted or may write to, or a link, is set aside and ours made: the
    // folder is ours alone by now, so nothing changes between the look and the open. Anything else
    // that cannot be opened as the lock (a folder of the member's own) stops the start with a word.
    if (auto seen = platform::inspect_own_file(path);
        seen && !seen->untrusted.empty() && (seen->regular || seen->link)) {
      auto moved = platform::set_aside(path, "untrusted");
      if (!moved) return no_lock(moved.error().system_errno().value_or(EPERM));
      say("set aside " + path.string() + " (" + seen->untrusted + ") as " + moved->string());
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return no_lock(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Whatever an earlier holder wrote is stale now.
      if (::ftruncate(fd, 0) != 0) say("cannot clear " + path.string() + ": " + platform::errno_text(errno));
      return std::make_shared<SingleInstance>(fd);
    }
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return no_lock(err);
    }
    const auto found = holder(fd);
    ::close(fd);
    if (found && found->name.empty()) {
      last_error = "it has no session bus";
      break;
    }
    if (found) {
      if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus) {
        last_error = "no session bus";
        break;
      }
      // Its name means nothing on this bus: it runs in another desktop session of this user.
      if (!found->bus_id.empty() && found->bus_id != g_dbus_connection_get_guid(bus)) {
        tell("another copy of the agent is running for " + data_dir.string() + " in another session",
             kElsewhere);
        return nullptr;
      }
      // A name that has no owner was left by an earlier holder: the new one replaces it soon.
      if (ask_holder(bus, found->name, action, last_error)) return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  tell("another copy of the agent is running for " + data_dir.string() +
           ", but cannot be reached: " + last_error,
       "Quillmarsh is already running, but it does not answer (" + last_error + ").");
  return nullptr;
}

SingleInstance::~SingleInstance() {
  if (bus_ && object_) g_dbus_connection_unregister_object(bus_, object_);
  g_clear_object(&bus_);
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::serve(std::function<void(const std::string& action)> run) {
  if (fd_ < 0 || object_) return;
  run_ = std::move(run);
  g_autoptr(GError) error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_) {
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&SingleInstance::on_method, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this,
                                                nullptr, &error);
  }
  if (!object_) {
    say(std::string("later starts cannot reach this one: ") +
        (error && error->message ? error->message : "no bus"));
    publish("");
    return;
  }
  publish(std::string(g_dbus_connection_get_unique_name(bus_)) + "\n" + g_dbus_connection_get_guid(bus_));
}

void SingleInstance::publish(const std::string& name) {
  const std::string line = name + "\n";
  if (::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    say("cannot write the instance file: " + platform::errno_text(errno));
}

void SingleInstance::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                               gpointer self) {
  std::string action = "show-panel";
  if (std::string_view(method) == "RunAction") {
    const gchar* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    action = name ? name : "";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto* instance = static_cast<SingleInstance*>(self);
  if (instance->run_) instance->run_(action);
}

}  // namespace qm::app
