#include "sni_watcher.h"

namespace qm::test {

bool SniWatcher::start() {
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus_) return false;
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(
      R"(<node><interface name="org.kde.StatusNotifierWatcher">
           <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
           <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
           <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
           <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
           <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
           <property name="ProtocolVersion" type="i" access="read"/>
         </interface></node>)",
      nullptr);
  static const GDBusInterfaceVTable vtable{
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* w = static_cast<SniWatcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // An item may register by object path; then the sender is its bus name.
          w->item_ = (service && service[0] == '/') ? sender : service;
          w->registered_as_ = service ? service : "";
          ++w->registrations_;
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
        if (w->on_register_ && g_strcmp0(method, "RegisterStatusNotifierItem") == 0) w->on_register_();
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
          gpointer self) -> GVariant* {
        auto* w = static_cast<SniWatcher*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        const gchar* items[] = {w->item_.c_str(), nullptr};
        return g_variant_new_strv(items, w->item_.empty() ? 0 : 1);
      },
      nullptr,
      {}};
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
  owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        nullptr, nullptr, nullptr, nullptr);
  return object_ != 0;
}

SniWatcher::~SniWatcher() {
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  g_clear_object(&bus_);
}

bool SniWatcher::drop(const std::string& id) {
  return g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher",
                                       "org.kde.StatusNotifierWatcher", "StatusNotifierItemUnregistered",
                                       g_variant_new("(s)", id.c_str()), nullptr);
}

GVariant* SniWatcher::call(const char* path, const char* iface, const char* method, GVariant* args,
                           const char* reply_type, std::string* error) {
  g_autoptr(GError) err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus_, item_.c_str(), path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!r && error) *error = err ? err->message : "call failed";
  return r;
}

bool SniWatcher::activate(int x, int y) {
  g_autoptr(GVariant) r = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", x, y), "()");
  return r != nullptr;
}

std::vector<SniWatcher::MenuEntry> SniWatcher::menu() {
  g_autoptr(GVariant) layout =
      call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!layout) return {};
  std::vector<MenuEntry> entries;
  g_autoptr(GVariant) root = g_variant_get_child_value(layout, 1);
  g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    MenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.separator = g_strcmp0(text, "separator") == 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

int SniWatcher::menu_item_id(const std::string& label) {
  for (const auto& e : menu()) {
    if (!e.separator && e.label == label) return e.id;
  }
  return -1;
}

bool SniWatcher::choose(const std::string& label) {
  const int id = menu_item_id(label);
  return id >= 0 && click_menu_item(id);
}

bool SniWatcher::click_menu_item(int id) {
  g_autoptr(GVariant) r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  return r != nullptr;
}

}  // namespace qm::test
