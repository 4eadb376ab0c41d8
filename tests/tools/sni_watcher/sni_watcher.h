#pragma once
// A minimal org.kde.StatusNotifierWatcher for tests: it owns the watcher's name on the session
// bus, records the item that registers, and calls the item's and its menu's methods. It talks on a
// connection of its own, as a tray host in another process would, so it can drive a tray of the
// same process too. Its registration handler runs when the thread-default main context of the
// thread that started it is iterated.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

class SniWatcher {
 public:
  // False when the session bus cannot be reached or the name is taken.
  bool start();
  ~SniWatcher();

  // The bus name of the registered item; empty until one registered.
  const std::string& item() const { return item_; }
  // Called after each registration, on the thread that runs the watcher's main context.
  void on_register(std::function<void()> hook) { on_register_ = std::move(hook); }
  // What the item registered with last (a bus name or an object path), and how many times it
  // registered, again or not.
  const std::string& registered_as() const { return registered_as_; }
  int registrations() const { return registrations_; }
  // Says on the bus that the item a host names `id` (its bus name, or KDE's "name/path") is gone,
  // as a host that gives up on an item does.
  bool drop(const std::string& id);

  // A method call on the registered item; null on failure (`error` gets its text).
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type, std::string* error = nullptr);

  struct MenuEntry {
    int id = 0;
    std::string label;  // empty for a separator
    bool separator = false;
  };
  // The top-level menu entries, in order; empty when the menu cannot be read.
  std::vector<MenuEntry> menu();
  // The id of the top-level menu entry whose label is `label`; -1 when none.
  int menu_item_id(const std::string& label);
  bool click_menu_item(int id);
  // Looks up the entry labelled `label` and clicks it; false when there is none yet or its id went
  // stale (every menu change renumbers the entries), so callers wait on it.
  bool choose(const std::string& label);
  bool activate(int x, int y);

 private:
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0, object_ = 0;
  std::string item_;
  std::string registered_as_;
  int registrations_ = 0;
  std::function<void()> on_register_;
};

}  // namespace qm::test
