// The tray icon as a StatusNotifierItem on the session bus, its menu exported with dbusmenu.
// Activate(x, y) is the left-button release; ContextMenu(x, y) the right one, for which the
// icon pops up its own menu (hosts that read the exported menu show that one themselves).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <utility>

#include "common/log.h"
#include "shell/detail/tray_click.h"
#include "shell/gtk/gtk_internal.h"

G_DEFINE_AUTOPTR_CLEANUP_FUNC(DbusmenuMenuitem, g_object_unref)

namespace qm::shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Pixels for IconPixmap: ARGB32 in network byte order.
Result<std::vector<uint8_t>> argb_pixels(const std::vector<uint8_t>& png, int& width, int& height) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  g_autoptr(GError) error = nullptr;
  const bool ok = loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    if (loader) gdk_pixbuf_loader_close(loader, nullptr);
    return fail(std::string("cannot decode the tray icon: ") + (error ? error->message : "not an image"));
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = src + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + x * channels;
      out.insert(out.end(), {static_cast<uint8_t>(alpha ? p[3] : 255), p[0], p[1], p[2]});
    }
  }
  return out;
}

// The areas the desktop's panels reserve on the screen (their struts, and what each monitor's work
// area leaves, which holds the panels that are no X11 windows), in the X server's pixels, which
// are physical ones. None where there is no X server.
std::vector<PhysicalRect> panel_areas() {
  std::vector<PhysicalRect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return areas;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(x);
  XWindowAttributes screen{};
  if (!XGetWindowAttributes(x, root, &screen)) return areas;
  const long sw = screen.width, sh = screen.height;
  // One property of 32-bit items of a window; empty when it is missing.
  auto cardinals = [&](::Window w, const char* name, Atom type) {
    std::vector<long> out;
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, w, gdk_x11_get_xatom_by_name_for_display(display, name), 0, 4096, False, type,
                           &actual, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      const auto* items = reinterpret_cast<const long*>(data);
      out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
  };
  auto add = [&](long ax, long ay, long aw, long ah) {
    if (aw > 0 && ah > 0)
      areas.push_back({{static_cast<int32_t>(ax), static_cast<int32_t>(ay)},
                       {static_cast<uint32_t>(aw), static_cast<uint32_t>(ah)}});
  };
  gdk_x11_display_error_trap_push(display);  // a window may go while it is read
  for (const long w : cardinals(root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto strut = cardinals(static_cast<::Window>(w), "_NET_WM_STRUT_PARTIAL", XA_CARDINAL);
    if (strut.size() < 12) {
      const auto full = cardinals(static_cast<::Window>(w), "_NET_WM_STRUT", XA_CARDINAL);
      if (full.size() < 4) continue;
      strut = {full[0], full[1], full[2], full[3], 0, sh - 1, 0, sh - 1, 0, sw - 1, 0, sw - 1};
    }
    const long left = strut[0], right = strut[1], top = strut[2], bottom = strut[3];
    add(0, strut[4], left, strut[5] - strut[4] + 1);
    add(sw - right, strut[6], right, strut[7] - strut[6] + 1);
    add(strut[8], 0, strut[9] - strut[8] + 1, top);
    add(strut[10], sh - bottom, strut[11] - strut[10] + 1, bottom);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  const int scale = std::max(gdk_window_get_scale_factor(gdk_get_default_root_window()), 1);
  auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<uint32_t>(std::max(r.width, 0) * scale),
                         static_cast<uint32_t>(std::max(r.height, 0) * scale)}};
  };
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle bounds{}, work{};
    gdk_monitor_get_geometry(monitor, &bounds);
    gdk_monitor_get_workarea(monitor, &work);
    for (const auto& strip : detail::outside_work_area(physical(bounds), physical(work)))
      areas.push_back(strip);
  }
  return areas;
}

class SniTray final : public TrayIcon, public std::enable_shared_from_this<SniTray> {
 public:
  SniTray(std::weak_ptr<GtkApp> app, TrayConfig config) : app_(std::move(app)), config_(std::move(config)) {}

  ~SniTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (dropped_) g_dbus_connection_signal_unsubscribe(bus_, dropped_);
    if (bus_ && object_) g_dbus_connection_unregister_object(bus_, object_);
    g_clear_object(&server_);
    if (popup_) gtk_widget_destroy(popup_);
    g_clear_object(&bus_);
  }

  const std::string& id() const override { return config_.id; }

  Result<void> start() {
    TRY_LET(pixels, argb_pixels(config_.icon_png, icon_width_, icon_height_));
    pixels_ = std::move(pixels);

    g_autoptr(GError) error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_)
      return fail(std::string("cannot build the tray icon: ") + (error ? error->message : "no session bus"));
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&SniTray::on_method, &SniTray::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                &error);
    if (!object_) {
      return fail(std::string("cannot build the tray icon: ") +
                  (error ? error->message : "cannot export the item"));
    }
    server_ = dbusmenu_server_new(kMenuPath);
    install_menu();

    unique_name_ = g_dbus_connection_get_unique_name(bus_);
    // A host may drop an item that is still here, and then shows no icon until it restarts;
    // registering again brings the icon back.
    dropped_ = g_dbus_connection_signal_subscribe(
        bus_, "org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "StatusNotifierItemUnregistered", "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            gpointer self) {
          const gchar* item = nullptr;
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &item);
          static_cast<SniTray*>(self)->on_dropped(item ? item : "");
        },
        this, nullptr);
    // (Re-)register whenever a watcher appears, so a tray host started later still finds us.
    watch_ = g_bus_watch_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* tray = static_cast<SniTray*>(self);
          tray->registered_again_ = 0;
          tray->register_item();
          tray->ask_for_host();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<SniTray*>(self)->no_host("no StatusNotifierWatcher on the session bus");
        },
        this, nullptr);
    return {};
  }

  Result<void> set_tooltip(std::string text) override {
    if (text == config_.tooltip) return {};
    config_.tooltip = std::move(text);
    if (bus_)
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                    nullptr, nullptr);
    return {};
  }

  Result<void> set_menu(Menu menu) override {
    config_.menu = std::move(menu);
    install_menu();
    return {};
  }

 private:
  void install_menu() {
    g_autoptr(DbusmenuMenuitem) root = dbusmenu_menuitem_new();
    for (const auto& item : config_.menu.items()) {
      g_autoptr(DbusmenuMenuitem) child = dbusmenu_menuitem_new();
      if (item.separator) {
        dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
        dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        g_object_set_data_full(G_OBJECT(child), "qm-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                           const char* id =
                               static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qm-id"));
                           static_cast<SniTray*>(self)->menu_chosen(id ? id : "");
                         }),
                         this);
      }
      dbusmenu_menuitem_child_append(root, child);
    }
    dbusmenu_server_set_root(server_, root);
    if (popup_) {
      gtk_widget_destroy(popup_);
      popup_ = nullptr;
    }
  }

  // By its object path, which makes the connection's own name the item's: every host takes that
  // form. With a well-known name of its own instead, GNOME's AppIndicator extension watches that
  // name too, and when the watch reports in after the item's properties were read, it clears
  // them, fails to read them again, and drops the item (now and then, more often on a busy
  // machine).
  void register_item() {
    g_dbus_connection_call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  // Watchers name the item by its bus name, joined to its object path with "/" (KDE) or "@"
  // (GNOME). A host that drops it every time is not asked forever: a few times per watcher.
  void on_dropped(const std::string& item) {
    if (item != unique_name_ && item != unique_name_ + kItemPath && item != unique_name_ + "@" + kItemPath)
      return;
    if (registered_again_ > kMaxRegisteredAgain) return;
    if (registered_again_++ == kMaxRegisteredAgain) {
      log::warn(log::kRoot,
                "tray: the tray host keeps dropping the icon; it shows again when the host restarts",
                {{"item", unique_name_}});
      return;
    }
    log::info(log::kRoot, "tray: the tray host dropped the icon; registering it again",
              {{"item", unique_name_}});
    register_item();
  }

  // Whether a host shows the icon: a watcher alone shows nothing.
  void ask_for_host() {
    std::weak_ptr<SniTray> weak = weak_from_this();
    g_dbus_connection_call(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* weak = static_cast<std::weak_ptr<SniTray>*>(data);
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (auto tray = weak->lock()) {
            bool registered = false;
            if (reply) {
              g_autoptr(GVariant) value = nullptr;
              g_variant_get(reply, "(v)", &value);
              registered =
                  g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            }
            if (!registered)
              tray->no_host(reply ? "the StatusNotifierWatcher has no host registered"
                                  : std::string("the StatusNotifierWatcher does not answer: ") +
                                        (error && error->message ? error->message : "no reply"));
          }
          delete weak;
        },
        new std::weak_ptr<SniTray>(weak));
  }

  // Said once a run: a member without a tray host still reaches the menu's commands.
  void no_host(const std::string& reason) {
    if (told_no_host_) return;
    told_no_host_ = true;
    log::warn(
        log::kRoot,
        "tray: no tray host shows the icon; the desktop entry's actions and a second start reach the agent",
        {{"reason", reason}});
  }

  void menu_chosen(const std::string& item_id) {
    auto app = app_.lock();
    if (app && config_.on_menu_event) config_.on_menu_event(*app, item_id);
  }

  void icon_event(MouseButton button, int x, int y) {
    auto app = app_.lock();
    if (!app || !config_.on_icon_event) return;
    // The pointer is read as the click is handled, a moment after it, and is still on the icon.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    const int s = std::max(gdk_window_get_scale_factor(gdk_get_default_root_window()), 1);
    std::optional<PhysicalPosition> pointer;
    if (device) {
      int px = 0, py = 0;
      gdk_device_get_position(device, nullptr, &px, &py);
      pointer = PhysicalPosition{px * s, py * s};
    }
    const auto at = detail::click_point(x, y, pointer, s, panel_areas());
    const double cx = at.x, cy = at.y;
    TrayIconEvent e{TrayEventKind::Click,
                    button,
                    ButtonState::Up,
                    cx,
                    cy,
                    IconRect{false, cx, cy, 0, 0},
                    std::exchange(activation_token_, {})};
    config_.on_icon_event(*app, e);
  }

  void popup_menu(int x, int y) {
    if (!popup_) {
      popup_ = gtk_menu_new();
      for (const auto& item : config_.menu.items()) {
        GtkWidget* mi =
            item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.separator) {
          gtk_widget_set_sensitive(mi, item.enabled);
          g_object_set_data_full(G_OBJECT(mi), "qm-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), "qm-id"));
                             static_cast<SniTray*>(self)->menu_chosen(id ? id : "");
                           }),
                           this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup_), mi);
      }
      gtk_widget_show_all(popup_);
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int s = std::max(gdk_window_get_scale_factor(root), 1);
    GdkRectangle at{x / s, y / s, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  }

  GVariant* pixmap() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels_.data(), pixels_.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", icon_width_, icon_height_, bytes);
    return g_variant_builder_end(&list);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string m = method;
    gint x = 0, y = 0;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu")
      g_variant_get(params, "(ii)", &x, &y);
    // Comes just before the Activate it is for; kept for that click.
    if (m == "ProvideXdgActivationToken") {
      const gchar* token = nullptr;
      g_variant_get(params, "(&s)", &token);
      tray->activation_token_ = token ? token : "";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The handlers run after the reply, so a slow one never times the host out.
    auto keep = tray->shared_from_this();
    if (auto app = tray->app_.lock()) {
      app->run_on_main([weak = std::weak_ptr<SniTray>(keep), m, x, y] {
        auto t = weak.lock();
        if (!t) return;
        if (m == "Activate") t->icon_event(MouseButton::Left, x, y);
        if (m == "SecondaryActivate") t->icon_event(MouseButton::Middle, x, y);
        if (m == "ContextMenu") {
          t->icon_event(MouseButton::Right, x, y);
          t->popup_menu(x, y);
        }
      });
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->config_.id.c_str());
    if (p == "Title") return g_variant_new_string(tray->config_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return tray->pixmap();
    if (p == "AttentionIconPixmap" || p == "OverlayIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tray->config_.title.c_str(), tray->config_.tooltip.c_str());
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->config_.show_menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon-name properties: none
  }

  std::weak_ptr<GtkApp> app_;
  TrayConfig config_;
  std::vector<uint8_t> pixels_;
  int icon_width_ = 0, icon_height_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0, watch_ = 0, dropped_ = 0;
  static constexpr int kMaxRegisteredAgain = 5;
  int registered_again_ = 0;  // since the watcher appeared
  DbusmenuServer* server_ = nullptr;
  GtkWidget* popup_ = nullptr;
  std::string unique_name_;
  std::string activation_token_;  // main thread, like the click it is for
  bool told_no_host_ = false;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_sni_tray(std::weak_ptr<GtkApp> app, TrayConfig config) {
  auto tray = std::make_shared<SniTray>(std::move(app), std::move(config));
  TRY(tray->start());
  return tray;
}

}  // namespace qm::shell::gtk
