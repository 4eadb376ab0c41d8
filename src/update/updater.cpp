#include "update/updater.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/signal_stack.h"
#include "platform/files.h"
#include "update/fetch.h"
#include "update/install.h"

namespace qm::update {
namespace {

namespace fs = std::filesystem;

std::string download_name(const Update& update) {
  return "quillmarsh-" + update.version + "-" + std::to_string(platform::process_id()) + ".tar.gz";
}

}  // namespace

Result<UpdaterSettings> read_settings(const nlohmann::json& plugin_settings, std::string_view app_version) {
  UpdaterSettings s;
  const auto endpoints = plugin_settings.find("endpoints");
  if (endpoints == plugin_settings.end() || !endpoints->is_array() || endpoints->empty() ||
      !endpoints->front().is_string())
    return fail("the updater has no endpoint");
  s.endpoint = endpoints->front().get<std::string>();
  if (const char* url = std::getenv("QUILLMARSH_UPDATE_URL"); url && *url) {
    s.endpoint = url;
    s.allow_loopback_http = true;
  }
  const auto pubkey = plugin_settings.find("pubkey");
  if (pubkey == plugin_settings.end() || !pubkey->is_string()) return fail("the updater has no public key");
  TRY_LET(key, parse_public_key_base64(pubkey->get<std::string>()));
  s.pubkey = std::move(key);
  TRY_LET(running, parse_semver(app_version));
  s.running = std::move(running);
  s.running_text = std::string(app_version);
  TRY_LET(root, install_root());
  s.root = std::move(root);
  return s;
}

std::string release_comment(std::string_view version, std::string_view platform) {
  return "quillmarsh-agent " + std::string(version) + " " + std::string(platform);
}

Result<std::optional<Update>> check(const UpdaterSettings& settings, const std::atomic<bool>* cancel) {
  TRY_LET(body, fetch_text(settings.endpoint, kManifestLimits, settings.allow_loopback_http, cancel));
  // Newer than what runs and than what the next start runs: `current` never moves back.
  SemVer floor = settings.running;
  if (const auto current = current_version(settings.root))
    if (auto installed = parse_semver(*current); installed && *installed > floor) floor = *installed;
  return offered_update(body, floor, platform_key());
}

Result<fs::path> download(const UpdaterSettings& settings, const Update& update,
                          const std::atomic<bool>* cancel) {
  // The signature is read first: a malformed one fails before any byte is fetched.
  auto sig_file = base64_decode(update.signature);
  if (!sig_file) return fail("malformed update signature");
  TRY_LET(signature, parse_signature_file(std::string_view(reinterpret_cast<const char*>(sig_file->data()),
                                                           sig_file->size())));
  // The signed comment names the release: a good signature of another version or platform fails.
  TRY(verify_trusted_comment(settings.pubkey, signature));
  const auto expected = release_comment(update.version, platform_key());
  if (signature.trusted_comment != expected)
    return fail("the update's signature is for another release (`" + signature.trusted_comment +
                "`, expected `" + expected + "`)");
  const fs::path folder = settings.root / "downloads";
  if (auto made = platform::create_private_dirs(folder); !made)
    return fail("cannot create " + folder.string() + ": " + made.error().text());
  std::error_code ec;
  const fs::path file = folder / download_name(update);
  TRY(fetch_to_file(update.url, file, kDownloadLimits, settings.allow_loopback_http, cancel));
  if (auto r = verify_file(settings.pubkey, signature, file, kDownloadLimits.max_bytes); !r) {
    fs::remove(file, ec);
    return fail(r.error());
  }
  return file;
}

Result<void> install(const UpdaterSettings& settings, const Update& update, const fs::path& file) {
  auto r = install_archive(settings.root, file, update.version, settings.running_text);
  std::error_code ec;
  fs::remove(file, ec);
  return r;
}

namespace {

// What an install job does: the page's three commands.
enum class Steps { download, install, download_and_install };

std::optional<Steps> steps_of(std::string_view command) {
  if (command == "download") return Steps::download;
  if (command == "install") return Steps::install;
  if (command == "download_and_install") return Steps::download_and_install;
  return std::nullopt;
}

// One checked update, remembered under the id the page gets back ("rid").
struct Checked {
  Update update;
  std::optional<fs::path> downloaded;  // after `download`, before `install`
};

// Everything the plugin's commands share. Work runs on threads of its own, joined at the end.
class UpdaterState {
 public:
  ~UpdaterState() {
    cancel_ = true;
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

  void configure(const shell::AppConfig& config) {
    const auto it = config.plugin_settings.find("updater");
    auto settings = read_settings(it == config.plugin_settings.end() ? nlohmann::json::object() : it->second,
                                  config.version);
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }

  bool command(const std::string& name, shell::Invocation& inv) {
    if (name == "check") {
      spawn([this, resolver = inv.resolver] { run_check(resolver); });
      return true;
    }
    const auto steps = steps_of(name);
    if (!steps) return false;
    std::optional<std::uint64_t> rid;
    if (const auto* args = std::get_if<nlohmann::json>(&inv.payload); args && args->is_object())
      if (auto it = args->find("rid");
          it != args->end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        rid = it->get<std::uint64_t>();
    if (!rid) {
      inv.resolver.reject_text("invalid args `rid` for command `" + name + "`: a checked update is required");
      return true;
    }
    spawn(
        [this, resolver = inv.resolver, id = *rid, steps = *steps] { run_install_job(resolver, id, steps); });
    return true;
  }

 private:
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                ThreadSignalStack signal_stack;  // so that an overflow is dumped too
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  Result<UpdaterSettings> settings() {
    std::lock_guard lock(mutex_);
    if (!settings_) return fail("the updater is not set up");
    return *settings_;
  }

  void run_check(const shell::Resolver& resolver) {
    auto s = settings();
    if (!s) return resolver.reject_text(s.error().text());
    auto found = check(*s, &cancel_);
    if (!found) return resolver.reject_text(found.error().text());
    if (!*found) return resolver.resolve("null");
    std::uint64_t rid;
    {
      std::lock_guard lock(mutex_);
      rid = next_rid_++;
      checked_[rid] = Checked{**found, std::nullopt};
    }
    const auto& u = **found;
    nlohmann::json answer = {{"rid", rid},
                             {"version", u.version},
                             {"currentVersion", s->running_text},
                             {"date", u.pub_date ? nlohmann::json(*u.pub_date) : nlohmann::json()},
                             {"body", u.notes ? nlohmann::json(*u.notes) : nlohmann::json()}};
    resolver.resolve(answer.dump());
  }

  // One download or install at a time: a call for the version being worked on joins that job and
  // gets its outcome; a call for another version is refused. A version once installed is not
  // installed again.
  void run_install_job(const shell::Resolver& resolver, std::uint64_t rid, Steps steps) {
    const bool fetch = steps != Steps::install;
    const bool place = steps != Steps::download;
    std::unique_lock lock(mutex_);
    auto it = checked_.find(rid);
    if (it == checked_.end()) return resolver.reject_text("unknown update: check for updates first");
    const Update update = it->second.update;
    if (place && installed_ == update.version) return resolver.resolve("null");
    if (busy_) {
      if (busy_->version != update.version) return resolver.reject_text("another update is being installed");
      auto job = busy_;
      job->waiters.push_back(resolver);
      return;
    }
    auto job = std::make_shared<Job>();
    job->version = update.version;
    job->waiters.push_back(resolver);
    busy_ = job;
    std::optional<fs::path> file = it->second.downloaded;
    lock.unlock();

    auto s = settings();
    Result<void> outcome;
    if (!s) outcome = fail(s.error());
    if (outcome && fetch && !file) {
      auto got = download(*s, update, &cancel_);
      if (got)
        file = *got;
      else
        outcome = fail(got.error());
    }
    if (outcome && place) {
      if (!file)
        outcome = fail("the update has not been downloaded");
      else
        outcome = install(*s, update, *file);
    }

    lock.lock();
    if (outcome && place) {
      installed_ = update.version;
      file.reset();
    }
    for (auto& [id, c] : checked_)
      if (c.update.version == update.version) c.downloaded = outcome ? file : std::nullopt;
    busy_.reset();
    lock.unlock();
    for (const auto& w : job->waiters) outcome ? w.resolve("null") : w.reject_text(outcome.error().text());
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Job {
    std::string version;
    std::vector<shell::Resolver> waiters;
  };

  std::mutex mutex_;
  std::optional<Result<UpdaterSettings>> settings_;
  std::map<std::uint64_t, Checked> checked_;
  std::uint64_t next_rid_ = 1;
  std::shared_ptr<Job> busy_;
  std::optional<std::string> installed_;
  std::vector<Worker> workers_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

shell::Plugin updater_plugin() {
  auto state = std::make_shared<UpdaterState>();
  shell::Plugin p{.name = "updater"};
  p.setup = [state](shell::AppHandle& app) -> Result<void> {
    state->configure(app.config());
    return {};
  };
  p.on_command = [state](shell::AppHandle&, const std::string& command, shell::Invocation& inv) {
    return state->command(command, inv);
  };
  return p;
}

}  // namespace qm::update
