#pragma once
// The one shared state of the agent: built once by the set-up step, shared by reference counting,
// never replaced. Each record that changes at run time sits behind the lock that suits its use.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/async_mutex.h"
#include "common/clock.h"
#include "common/error.h"

namespace qm {
class Runtime;
}
namespace qm::api {
class ApiClient;
}
namespace qm::audit {
class AuditLog;
}
namespace qm::platform {
class ActivityProbes;
}

namespace qm::state {

// A value behind a blocking mutex. Hold the guard only to copy fields out or store them in,
// never across a network request, a sleep or any other wait.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(mu_, value_); }
  T copy() {
    std::lock_guard l(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  T value_{};
};

struct PresenceState {
  std::optional<std::string> team_id;
  std::optional<std::string> manual_status;
  std::optional<std::string> away_reason;
  std::optional<Clock::MonoTime> last_manual_online_change;
  bool connected = true;
  bool online = true;
};

struct ActivityCounters {
  std::uint32_t session_active_seconds = 0;
  std::uint32_t session_idle_seconds = 0;
  std::uint32_t today_active_seconds = 0;
  std::uint32_t today_idle_seconds = 0;
  std::uint32_t task_active_seconds = 0;
  std::uint32_t task_idle_seconds = 0;
  bool task_present = false;
};

// Lifetimes granted by the service run on while the machine sleeps, so they count on the boot clock.
struct AuthSession {
  std::optional<std::string> access_token;
  std::optional<Clock::BootTime> expires_at;
  // A rotated refresh token the keyring has not taken yet: the stored one is spent, so this one
  // serves the next refresh, and storing it is tried again until it lands.
  std::optional<std::string> unsaved_refresh_token;
  // Renewals of refused bearer tokens: the last token renewed so, how many renewed tokens in a row
  // the service refused as well, and when the last renewal went, so a service that refuses every
  // bearer token is not asked for a new one on every call.
  std::optional<std::string> renewed_after_refusal;
  int refused_renewals = 0;
  std::optional<Clock::BootTime> last_renewal;
};

struct RealtimeTokenCache {
  std::optional<std::string> token;
  std::optional<Clock::BootTime> expires;
};

// One flag each, written from the main thread; single relaxed loads and stores, no lock.
struct TrayDetached {
  explicit TrayDetached(bool v = false) : value(v) {}
  bool get() const { return value.load(std::memory_order_relaxed); }
  void set(bool v) { value.store(v, std::memory_order_relaxed); }
  std::atomic<bool> value;
};

struct QuitRequested {
  explicit QuitRequested(bool v = false) : value(v) {}
  bool get() const { return value.load(std::memory_order_relaxed); }
  void set(bool v) { value.store(v, std::memory_order_relaxed); }
  std::atomic<bool> value;

  // The quit's final offline step runs off the loop, so the loop can end meanwhile (SIGTERM); that
  // end waits for the step instead of cutting it short. The first caller claims the step (false
  // for every later one) and sets the flag; the step is marked running before the flag is set.
  bool claim_offline_step() {
    int none = kNoStep;
    if (!step_.compare_exchange_strong(none, kStepRunning)) return false;
    value.store(true);
    return true;
  }
  void end_offline_step() {
    step_.store(kStepEnded);
    step_.notify_all();
  }
  bool offline_step_running() const { return step_.load() == kStepRunning; }
  void wait_for_offline_step() const { step_.wait(kStepRunning); }

 private:
  static constexpr int kNoStep = 0, kStepRunning = 1, kStepEnded = 2;
  std::atomic<int> step_{kNoStep};
};

// Whether a member is signed in, as the app holds it: not known until the start-up read of the
// stored session answered, then kept by every session change. Read on the main thread only where
// asking the keyring there would stall the windows.
class SessionFlag {
 public:
  bool known() const { return value_.load() != kUnknown; }
  bool signed_in() const { return value_.load() == kSignedIn; }
  void set(bool signed_in) { value_.store(signed_in ? kSignedIn : kSignedOut); }

 private:
  static constexpr int kUnknown = 0, kSignedIn = 1, kSignedOut = 2;
  std::atomic<int> value_{kUnknown};
};

// `signed_in`: a sign-in stored a new session. `found`: a stored session was read after the
// start (the keyring unlocked late); the app treats it like one found at start. `signed_out`: a
// sign-out or a wipe.
enum class SessionChange { signed_in, found, signed_out };

// What the app hands the state; a null clock or runtime gives the real one.
struct AppStateDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::ActivityProbes> probes;
};

class AppState {
 public:
  // Settings, API client and audit store in `data_dir`, an existing folder. Reads state.json,
  // never writes it.
  static Result<std::shared_ptr<AppState>> create(std::filesystem::path data_dir, AppStateDeps deps = {});

  // Declared first so they outlive the API client that runs on the runtime.
  const std::shared_ptr<Clock> clock;
  const std::shared_ptr<Runtime> runtime;
  const std::shared_ptr<platform::ActivityProbes> probes;

  const std::shared_ptr<api::ApiClient> api;
  const std::filesystem::path data_dir;
  const std::shared_ptr<audit::AuditLog> audit;
  Guarded<PresenceState> presence;
  Guarded<ActivityCounters> activity;
  AsyncMutex<AuthSession> auth;
  AsyncMutex<RealtimeTokenCache> realtime;

  // Told of every sign-in and sign-out; the app owns what its windows do then. Set by the app's
  // set-up before the state is shared; empty does nothing. Safe from any thread: it posts to the
  // main thread itself.
  std::function<void(SessionChange)> session_changed;
  // Sends an event with its JSON payload to every page. Set like `session_changed`; empty sends
  // nothing.
  std::function<void(const std::string& name, const std::string& payload)> emit_to_pages;

  AppState(std::shared_ptr<api::ApiClient> api, std::filesystem::path data_dir,
           std::shared_ptr<audit::AuditLog> audit, PresenceState presence, std::shared_ptr<Clock> clock,
           std::shared_ptr<Runtime> runtime, std::shared_ptr<platform::ActivityProbes> probes);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// The agent's data folder: the application's own (`app_data_dir`, as the shell answered), or a
// private one under the temporary folder when there is none; created owner-only.
Result<std::filesystem::path> prepare_data_folder(Result<std::filesystem::path> app_data_dir);

// The `api_base` command: the API base URL the client was built with.
std::string api_base(const AppState& state);

}  // namespace qm::state
