// A Secret Service that answers on the session bus and refuses to open a session, as KWallet does
// without its encryption plugin. Once it owns the service's name it runs the command it was given
// (argv[1...]) and ends with that command's exit status.
#include <gio/gio.h>

namespace {

constexpr const char* kInterface =
    "<node><interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

GMainLoop* loop = nullptr;
int exit_status = 1;
char** command = nullptr;

void refuse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                             "the session's encryption plugin is not installed");
}

void on_command_ended(GPid pid, gint status, gpointer) {
  g_spawn_close_pid(pid);
  exit_status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
  g_main_loop_quit(loop);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  GPid pid = 0;
  g_autoptr(GError) e = nullptr;
  if (!g_spawn_async(nullptr, command, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                     nullptr, &pid, &e)) {
    g_printerr("could not run the command: %s\n", e->message);
    g_main_loop_quit(loop);
    return;
  }
  g_child_watch_add(pid, on_command_ended, nullptr);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {refuse, nullptr, nullptr, {}};
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  g_printerr("could not own org.freedesktop.secrets\n");
  g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  command = argv + 1;
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, nullptr, nullptr);
  g_main_loop_run(loop);
  return exit_status;
}
