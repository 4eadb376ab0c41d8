// The credential store on the freedesktop Secret Service. Every request runs on one thread of
// our own with libsecret's asynchronous calls; the caller waits for the answer only up to a
// bound. An unlock prompt can stay open for as long as the member leaves it, so no thread of the
// agent (the GTK loop, the runtime's workers, the exit's limit) may ever wait on one.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/signal_stack.h"
#include "common/text.h"
#include "platform/credential_store.h"

namespace qm::platform {
namespace {

using Answer = Result<std::optional<std::string>>;

// A healthy service answers in milliseconds; a first D-Bus activation takes a moment longer.
constexpr auto kAnswerLimit = std::chrono::seconds(2);

const SecretSchema* schema() {
  static const SecretSchema s = {"app.quillmarsh.agent.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// What a failed request means to the member: locked, no service at all, or anything else with
// the service's own text.
Error classify(const GError* e) {
  const std::string message = e && e->message ? e->message : "secret service request failed";
  if (e == nullptr) return Error(message);
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return Error(std::string(kStoreLocked)).caused_by(message);
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
       e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED))
    return Error(std::string(kStoreUnavailable)).caused_by(message);
  return Error(message);
}

Error locked(std::string why) {
  return Error(std::string(kStoreLocked)).caused_by(std::move(why));
}

// The answer one caller waits for; given once, by the request or by the end of the agent.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> value;

  void give(Answer a) {
    {
      std::lock_guard lock(m);
      if (value) return;
      value = std::move(a);
    }
    cv.notify_all();
  }
  Answer wait() {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kAnswerLimit, [&] { return value.has_value(); }))
      return std::unexpected(locked("the secret service did not answer in time"));
    return *value;
  }
};

enum class Kind { get, set, remove };

struct Request {
  Kind kind;
  std::string service, account, secret;
  bool may_prompt = false;
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  GCancellable* cancel = g_cancellable_new();
  GHashTable* attributes = nullptr;
  SecretService* secrets = nullptr;
  SecretItem* item = nullptr;  // the entry being unlocked and read
  bool prompting = false;

  ~Request() {
    g_clear_object(&item);
    g_clear_object(&secrets);
    g_clear_pointer(&attributes, g_hash_table_unref);
    g_clear_object(&cancel);
  }
};

// The thread that talks to the service, and what every caller must know of the prompts.
class Broker {
 public:
  static Broker& instance() {
    // Never destroyed: a request may still be out when the process ends.
    static Broker* broker = new Broker;
    return *broker;
  }

  Answer run(Kind kind, std::string service, std::string account, std::string secret = {}) {
    auto request = std::make_unique<Request>();
    request->kind = kind;
    request->service = std::move(service);
    request->account = std::move(account);
    request->secret = std::move(secret);
    {
      std::lock_guard lock(m_);
      if (prompts_open_ > 0) return std::unexpected(locked("an unlock prompt is open"));
      // Reads ask the member only until they dismissed a prompt; a write or a removal comes from
      // something the member just did (a sign-in, a sign-out) or follows a successful read.
      request->may_prompt = !ending_ && (kind != Kind::get || !declined_);
      live_.insert(request.get());
    }
    auto reply = request->reply;
    Request* raw = request.release();
    g_main_context_invoke(ctx_, &Broker::start, raw);
    return reply->wait();
  }

  void allow_prompt() {
    std::lock_guard lock(m_);
    declined_ = false;
  }

  void end_prompts() {
    std::vector<GCancellable*> cancels;
    {
      std::lock_guard lock(m_);
      ending_ = true;
      for (Request* r : live_) {
        r->reply->give(std::unexpected(locked("the agent is ending")));
        cancels.push_back(G_CANCELLABLE(g_object_ref(r->cancel)));
      }
    }
    for (GCancellable* c : cancels) {
      g_cancellable_cancel(c);  // dismisses an open prompt
      g_object_unref(c);
    }
  }

 private:
  Broker() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    std::thread([this] {
      ThreadSignalStack signal_stack;
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    }).detach();
  }

  static gboolean start(gpointer data) {
    auto* r = static_cast<Request*>(data);
    r->attributes = secret_attributes_build(schema(), "service", r->service.c_str(), "account",
                                            r->account.c_str(), nullptr);
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, r->cancel, &Broker::on_service, r);
    return G_SOURCE_REMOVE;
  }

  static void finish(Request* r, Answer a) {
    auto& self = instance();
    {
      std::lock_guard lock(self.m_);
      if (r->prompting) --self.prompts_open_;
      self.live_.erase(r);
    }
    r->reply->give(std::move(a));
    delete r;
  }
  static void finish(Request* r, const GError* e) { finish(r, std::unexpected(classify(e))); }

  static void on_service(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    r->secrets = secret_service_get_finish(result, &e);
    if (r->secrets == nullptr) {
      // Whatever stops us reaching the service (no provider, no bus) leaves the member without one.
      Error error = Error(std::string(kStoreUnavailable)).caused_by(e ? e->message : "no secret service");
      if (g_cancellable_is_cancelled(r->cancel)) error = locked("cancelled");
      return finish(r, std::unexpected(std::move(error)));
    }
    switch (r->kind) {
      case Kind::get:
        // Without unlocking: a locked entry is found as such, and asking is decided here.
        secret_service_search(r->secrets, schema(), r->attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                              r->cancel, &Broker::on_found, r);
        break;
      case Kind::set: {
        const std::string label = r->service + " (" + r->account + ")";
        g_autoptr(SecretValue) value = secret_value_new(r->secret.c_str(), -1, "text/plain");
        secret_service_store(r->secrets, schema(), r->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value, r->cancel, &Broker::on_stored, r);
        break;
      }
      case Kind::remove:
        secret_service_clear(r->secrets, schema(), r->attributes, r->cancel, &Broker::on_cleared, r);
        break;
    }
  }

  static Answer secret_of(SecretItem* item) {
    g_autoptr(SecretValue) value = secret_item_get_secret(item);
    if (value == nullptr) return std::unexpected(locked("the entry's secret was not loaded"));
    const gchar* text = secret_value_get_text(value);
    if (!text) return std::unexpected(Error("the stored secret is not text"));
    return std::optional<std::string>(text);
  }

  static void on_found(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    g_autolist(SecretItem) items = secret_service_search_finish(r->secrets, result, &e);
    if (e != nullptr) return finish(r, e);
    SecretItem* open = nullptr;
    SecretItem* shut = nullptr;
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (!secret_item_get_locked(item)) {
        if (!open) open = item;
      } else if (!shut) {
        shut = item;
      }
    }
    if (open != nullptr) return finish(r, secret_of(open));
    if (shut == nullptr) return finish(r, Answer(std::optional<std::string>()));
    r->item = SECRET_ITEM(g_object_ref(shut));
    ask_to_unlock(r);
  }

  static void ask_to_unlock(Request* r) {
    auto& self = instance();
    {
      std::lock_guard lock(self.m_);
      r->prompting = r->may_prompt && !self.ending_ && self.prompts_open_ == 0;
      if (r->prompting) ++self.prompts_open_;
    }
    if (!r->prompting) return finish(r, std::unexpected(locked("the collection is locked")));
    g_autoptr(GList) objects = g_list_append(nullptr, r->item);
    secret_service_unlock(r->secrets, objects, r->cancel, &Broker::on_unlocked, r);
  }

  static void on_unlocked(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    g_autolist(GObject) unlocked = nullptr;
    const gint count = secret_service_unlock_finish(r->secrets, result, &unlocked, &e);
    if (e != nullptr || count <= 0) {
      // Dismissed by the member (not by our own end): no read asks again until they retry.
      if (!g_cancellable_is_cancelled(r->cancel)) {
        std::lock_guard lock(instance().m_);
        instance().declined_ = true;
      }
      if (e != nullptr) return finish(r, e);
      return finish(r, std::unexpected(locked("the unlock prompt was dismissed")));
    }
    secret_item_load_secret(r->item, r->cancel, &Broker::on_loaded, r);
  }

  static void on_loaded(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    if (!secret_item_load_secret_finish(r->item, result, &e)) return finish(r, e);
    finish(r, secret_of(r->item));
  }

  static void on_stored(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    if (!secret_service_store_finish(r->secrets, result, &e)) {
      if (e != nullptr) return finish(r, e);
      return finish(r, std::unexpected(Error("secret service refused to store the secret")));
    }
    finish(r, Answer(std::optional<std::string>()));
  }

  static void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_finish(r->secrets, result, &e);
    if (e != nullptr) return finish(r, e);
    finish(r, Answer(std::optional<std::string>()));
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::mutex m_;
  int prompts_open_ = 0;
  bool declined_ = false;
  bool ending_ = false;
  std::set<Request*> live_;
};

Result<void> done(Answer a) {
  TRY(std::move(a));
  return {};
}

}  // namespace

CredentialStore::CredentialStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

Result<std::optional<std::string>> CredentialStore::get() const {
  return Broker::instance().run(Kind::get, service_, account_);
}

Result<void> CredentialStore::set(const std::string& secret) const {
  // The service's text API takes NUL-terminated UTF-8; anything else would be silently altered.
  if (secret.find('\0') != std::string::npos || !text::is_valid_utf8(secret))
    return fail("the secret is not valid UTF-8 text");
  return done(Broker::instance().run(Kind::set, service_, account_, secret));
}

Result<void> CredentialStore::remove() const {
  return done(Broker::instance().run(Kind::remove, service_, account_));
}

void CredentialStore::allow_prompt() {
  Broker::instance().allow_prompt();
}

void CredentialStore::end_prompts() {
  Broker::instance().end_prompts();
}

}  // namespace qm::platform
