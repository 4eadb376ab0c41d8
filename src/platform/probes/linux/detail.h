#pragma once
// What the Linux probes share: the process-name rule, the X11 probes' own foreground name, and
// the board that the compositor's sources write on their thread and samplers read on theirs.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/probes/probes.h"

namespace qm::platform::detail {

// The executable file name of a running process; none for a vanished or unreadable one.
std::optional<std::string> executable_name(long long pid);

// The X11 probes, with the active window's executable name apart from its category.
class X11Probes : public ActivityProbes {
 public:
  virtual std::optional<std::string> foreground_app_name() = 0;
};
std::shared_ptr<X11Probes> make_x11_probes();

// The compositor is asked to say "idle" after this long without input; the idle time then
// counts from the start of that stretch. Short, so the figure is close to the truth.
inline constexpr std::chrono::milliseconds kIdleNotifyTimeout{1000};

// What the compositor's sources know. Written on the probe thread; samplers copy from it and
// never wait for that thread.
class Board {
 public:
  using Clock = std::chrono::steady_clock;

  // The idle source that answered, by name; or, once every one was tried, why none did.
  void set_idle_source(std::string name);
  void set_idle_failure(std::string reason);
  // While idle, when that began; none while the member is active.
  void set_idle_since(std::optional<Clock::time_point> since);

  // The time since the last input while a source tracks it.
  std::optional<std::chrono::milliseconds> idle_duration() const;
  // True once a source answered or every one failed; the reason when every one failed.
  bool idle_settled() const { return idle_state_.load() != kProbing; }
  std::optional<std::string> idle_failure() const;

  // The foreground application as the compositor names it: a process (KWin) or an app id
  // (wlroots). None when it names none.
  void set_foreground_pid(long long pid);
  void set_foreground_app_id(std::optional<std::string> app_id);
  std::optional<std::string> foreground_name() const;

 private:
  enum : int { kProbing, kTracking, kNone };
  static constexpr long long kActive = -1;
  std::atomic<int> idle_state_{kProbing};
  std::atomic<long long> idle_since_{kActive};  // steady-clock nanoseconds since its epoch
  std::atomic<long long> foreground_pid_{0};
  mutable std::mutex mutex_;  // held only to copy a text
  std::string idle_failure_;
  std::optional<std::string> foreground_app_id_;
};

}  // namespace qm::platform::detail
