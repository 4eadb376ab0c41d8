#pragma once
// One agent per data folder. The first start holds a lock on a file in the data folder for the
// life of its process and, once it can show its tray panel, writes into that file the
// session-bus name on which it answers and the id of that bus. A later start finds the lock held, asks that
// name to show the panel (or to carry out the desktop action it was started for), and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace qm::app {

class SingleInstance {
 public:
  // The holder of the lock; null when another copy runs (it has been asked to show its panel, or
  // to run `action`; or it runs in another desktop session of this user, or cannot be reached)
  // or when no lock can be taken: then no agent may start, and the member is told why (a line on
  // standard error and a message dialog).
  static std::shared_ptr<SingleInstance> claim(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& action = std::nullopt);

  explicit SingleInstance(int fd) : fd_(fd) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // From now on, answers the requests of later starts by calling `run` with the action asked for
  // ("show-panel" for a plain start) on the thread that runs the default main context (the event
  // loop's).
  void serve(std::function<void(const std::string& action)> run);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self);
  void publish(const std::string& name);

  int fd_ = -1;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::function<void(const std::string&)> run_;
};

}  // namespace qm::app
