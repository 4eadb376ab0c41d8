#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/files.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockFile = "instance.lock";
constexpr const char* kObjectPath = "/app/quillmarsh/agent/Instance";
constexpr const char* kInterface = "app.quillmarsh.agent.Instance";
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="app.quillmarsh.agent.Instance"><method name="ShowTrayPanel"/></interface>
</node>)XML";
// How long a later start waits for the first one to be ready to answer (its start-up).
constexpr auto kReachLimit = 20s;

void say(const std::string& line) {
  std::fprintf(stderr, "quillmarsh-agent: %s\n", line.c_str());
}

// The bus name the lock holder wrote: none until it finished writing (the line feed comes last);
// an empty name when the holder has no session bus.
std::optional<std::string> holder_name(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0 || buf[n - 1] != '\n') return std::nullopt;
  return std::string(buf, static_cast<size_t>(n - 1));
}

// True once the holder answered; an error text otherwise.
bool ask_to_show(GDBusConnection* bus, const std::string& name, std::string& error) {
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "ShowTrayPanel", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  if (reply) {
    g_variant_unref(reply);
    return true;
  }
  error = err && err->message ? err->message : "no answer";
  g_clear_error(&err);
  return false;
}

}  // namespace

std::shared_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / kLockFile;
  GDBusConnection* bus = nullptr;
  std::string last_error = "it is still starting";
  const auto deadline = std::chrono::steady_clock::now() + kReachLimit;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::make_shared<SingleInstance>(-1);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (bus) g_object_unref(bus);
      // Whatever an earlier holder wrote is stale now.
      if (::ftruncate(fd, 0) != 0) say("cannot clear " + path.string() + ": " + platform::errno_text(errno));
      return std::make_shared<SingleInstance>(fd);
    }
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      if (bus) g_object_unref(bus);
      return std::make_shared<SingleInstance>(-1);
    }
    const auto name = holder_name(fd);
    ::close(fd);
    if (name && name->empty()) {
      last_error = "it has no session bus";
      break;
    }
    if (name) {
      if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!bus) {
        last_error = "no session bus";
        break;
      }
      // A name that has no owner was left by an earlier holder: the new one replaces it soon.
      if (ask_to_show(bus, *name, last_error)) {
        g_object_unref(bus);
        return nullptr;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  if (bus) g_object_unref(bus);
  say("another copy of the agent is running for " + data_dir.string() +
      ", but cannot be reached: " + last_error);
  return nullptr;
}

SingleInstance::~SingleInstance() {
  if (bus_ && object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) g_object_unref(bus_);
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::serve(std::function<void()> show) {
  if (fd_ < 0 || object_) return;
  show_ = std::move(show);
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&SingleInstance::on_method, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this,
                                                nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  if (!object_) {
    say(std::string("later starts cannot reach this one: ") +
        (error && error->message ? error->message : "no bus"));
    g_clear_error(&error);
    publish("");
    return;
  }
  publish(g_dbus_connection_get_unique_name(bus_));
}

void SingleInstance::publish(const std::string& name) {
  const std::string line = name + "\n";
  if (::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    say("cannot write the instance file: " + platform::errno_text(errno));
}

void SingleInstance::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto* instance = static_cast<SingleInstance*>(self);
  if (instance->show_) instance->show_();
}

}  // namespace qm::app
