// The credential store on the freedesktop Secret Service. Every request runs on one thread of
// our own with libsecret's asynchronous calls, one request at a time in the order they were
// made, so a removal asked for after a store always lands after it. A request is answered when
// the service answers: a slow service is waited for (off the GTK loop, which never asks), and
// only an open or dismissed unlock prompt reads as locked. An unlock prompt can stay open for as
// long as the member leaves it, so nothing waits on one: while it is open every other call fails
// at once.
#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/signal_stack.h"
#include "common/text.h"
#include "platform/credential_store.h"

// libsecret's own prompt step leaves its task unfinished when a prompt is dismissed without an
// error (a GLib critical, and a callback that never runs: the queue would wait for ever). This
// service type runs the prompt itself and always finishes: a dismissal is a cancelled prompt.
namespace {

struct QmSecretService {
  SecretService parent;
};
struct QmSecretServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(QmSecretService, qm_secret_service, SECRET_TYPE_SERVICE)

void on_prompt_performed(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* e = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &e);
  if (value != nullptr)
    g_task_return_pointer(task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  else if (e != nullptr)
    g_task_return_error(task, e);
  else
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the prompt was dismissed");
  g_object_unref(task);
}

void qm_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, cancellable, callback, data);
  secret_prompt_perform(prompt, nullptr, return_type, cancellable, on_prompt_performed, task);
}

GVariant* qm_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void qm_secret_service_class_init(QmSecretServiceClass* klass) {
  klass->parent_class.prompt_async = qm_prompt_async;
  klass->parent_class.prompt_finish = qm_prompt_finish;
}

void qm_secret_service_init(QmSecretService*) {}

}  // namespace

namespace qm::platform {
namespace {

using Answer = Result<std::optional<std::string>>;

const SecretSchema* schema() {
  static const SecretSchema s = {"app.quillmarsh.agent.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

Error locked(std::string why) {
  return Error(std::string(kStoreLocked)).caused_by(std::move(why));
}

// Nobody owns the service's name, or no bus at all: no keyring is running.
bool nobody_answered(const GError* e) {
  return e != nullptr && e->domain == G_DBUS_ERROR &&
         (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
          e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED);
}

// What a failed request means to the member: locked, no service at all, or anything else with
// the service's own text.
Error classify(const GError* e) {
  const std::string message = e && e->message ? e->message : "secret service request failed";
  if (e == nullptr) return Error(message);
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return locked(message);
  if (nobody_answered(e)) return Error(std::string(kStoreUnavailable)).caused_by(message);
  return Error(message);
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
    cv.wait(lock, [&] { return value.has_value(); });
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
  GList* items = nullptr;      // the entries found (owned), being unlocked, read or removed
  SecretItem* item = nullptr;  // the entry being read
  bool prompting = false;

  ~Request() {
    g_list_free_full(items, g_object_unref);
    g_clear_object(&item);
    g_clear_object(&secrets);
    g_clear_pointer(&attributes, g_hash_table_unref);
    g_clear_object(&cancel);
  }
};

// The thread that talks to the service, its queue, and what every caller must know of the prompts.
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
    bool start = false;
    {
      std::lock_guard lock(m_);
      if (prompts_open_ > 0) return std::unexpected(locked("an unlock prompt is open"));
      // Reads ask the member only until they dismissed a prompt; a write or a removal comes from
      // something the member just did (a sign-in, a sign-out) or follows a successful read.
      request->may_prompt = !ending_ && (kind != Kind::get || !declined_);
      queue_.push_back(request.get());
      start = current_ == nullptr;
      if (start) current_ = request.get();
    }
    auto reply = request->reply;
    Request* raw = request.release();
    if (start) g_main_context_invoke(ctx_, &Broker::begin, raw);
    return reply->wait();
  }

  void allow_prompt() {
    std::lock_guard lock(m_);
    declined_ = false;
  }

  // Only a prompt can keep a caller for long: its caller is answered now and the prompt goes.
  // Other calls run on, without prompting, so the final offline step can still read the token.
  void end_prompts() {
    GCancellable* cancel = nullptr;
    {
      std::lock_guard lock(m_);
      ending_ = true;
      if (current_ && current_->prompting) {
        current_->reply->give(std::unexpected(locked("the agent is ending")));
        cancel = G_CANCELLABLE(g_object_ref(current_->cancel));
      }
    }
    if (cancel != nullptr) {
      g_cancellable_cancel(cancel);  // dismisses the open prompt
      g_object_unref(cancel);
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

  // The requests in line behind the one with the service, taken out of the line (under m_).
  std::vector<Request*> take_waiting() {
    std::vector<Request*> out;
    while (queue_.size() > 1) {
      out.push_back(queue_.back());
      queue_.pop_back();
    }
    return out;
  }
  // Answers requests that never reached the service; they never will, so a store answered as
  // failed can never land later.
  static void drop(const std::vector<Request*>& requests, const char* why) {
    for (Request* q : requests) {
      q->reply->give(std::unexpected(locked(why)));
      delete q;
    }
  }

  static gboolean begin(gpointer data) {
    auto* r = static_cast<Request*>(data);
    r->attributes = secret_attributes_build(schema(), "service", r->service.c_str(), "account",
                                            r->account.c_str(), nullptr);
    if (instance().service_ != nullptr) {
      r->secrets = SECRET_SERVICE(g_object_ref(instance().service_));
      ask(r);
    } else {
      secret_service_open(qm_secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, r->cancel,
                          &Broker::on_service, r);
    }
    return G_SOURCE_REMOVE;
  }

  // Answers the request and starts the next one in line.
  static void finish(Request* r, Answer a) {
    auto& self = instance();
    Request* next = nullptr;
    {
      std::lock_guard lock(self.m_);
      if (r->prompting) --self.prompts_open_;
      if (!self.queue_.empty() && self.queue_.front() == r) self.queue_.pop_front();
      self.current_ = self.queue_.empty() ? nullptr : self.queue_.front();
      next = self.current_;
    }
    r->reply->give(std::move(a));
    delete r;
    // From a source of its own, so a long queue never deepens this stack.
    if (next != nullptr) g_main_context_invoke(self.ctx_, &Broker::begin, next);
  }
  static void finish(Request* r, const GError* e) {
    // The service may have gone (a keyring restarted): the next request opens it anew.
    if (!g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) &&
        !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_clear_object(&instance().service_);
    finish(r, std::unexpected(classify(e)));
  }

  static void on_service(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    r->secrets = secret_service_open_finish(result, &e);
    if (r->secrets == nullptr) {
      if (g_cancellable_is_cancelled(r->cancel)) return finish(r, std::unexpected(locked("cancelled")));
      const std::string why = e ? e->message : "no secret service";
      // No bus, or nobody on it under the service's name.
      if (e == nullptr || e->domain == G_IO_ERROR || nobody_answered(e))
        return finish(r, std::unexpected(Error(std::string(kStoreUnavailable)).caused_by(why)));
      // A keyring is running but would not open a session with us (KWallet without its
      // encryption plugin, for one): saying that none runs would send the member looking for
      // the wrong fault.
      log::warn(log::kAuth, "a keyring answered on the session bus and refused the session",
                {{"error", why}});
      return finish(r, std::unexpected(Error(std::string(kStoreRefusedText)).caused_by(why)));
    }
    if (instance().service_ == nullptr) instance().service_ = SECRET_SERVICE(g_object_ref(r->secrets));
    ask(r);
  }

  static void ask(Request* r) {
    switch (r->kind) {
      case Kind::get:
      case Kind::remove:
        // Without unlocking: a locked entry is found as such, and asking is decided here.
        secret_service_search(
            r->secrets, schema(), r->attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                           (r->kind == Kind::get ? SECRET_SEARCH_LOAD_SECRETS : 0)),
            r->cancel, &Broker::on_found, r);
        break;
      case Kind::set: {
        const std::string label = r->service + " (" + r->account + ")";
        g_autoptr(SecretValue) value = secret_value_new(r->secret.c_str(), -1, "text/plain");
        secret_service_store(r->secrets, schema(), r->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value, r->cancel, &Broker::on_stored, r);
        break;
      }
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
    r->items = secret_service_search_finish(r->secrets, result, &e);
    if (e != nullptr) return finish(r, e);
    GList* shut = nullptr;
    SecretItem* open = nullptr;
    for (GList* l = r->items; l != nullptr; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item))
        shut = g_list_append(shut, item);
      else if (!open)
        open = item;
    }
    if (r->kind == Kind::get) {
      g_list_free(shut);
      if (open != nullptr) return finish(r, secret_of(open));
      if (r->items == nullptr) return finish(r, Answer(std::optional<std::string>()));
      r->item = SECRET_ITEM(g_object_ref(r->items->data));
      g_autoptr(GList) one = g_list_append(nullptr, r->item);
      return ask_to_unlock(r, one);
    }
    if (shut == nullptr) return remove_next(r);
    ask_to_unlock(r, shut);
    g_list_free(shut);
  }

  static void ask_to_unlock(Request* r, GList* objects) {
    auto& self = instance();
    std::vector<Request*> waiting;
    {
      std::lock_guard lock(self.m_);
      r->prompting = r->may_prompt && !self.ending_ && self.prompts_open_ == 0;
      if (r->prompting) {
        ++self.prompts_open_;
        // Those in line would wait for as long as the member leaves the prompt: locked, now.
        waiting = self.take_waiting();
      }
    }
    drop(waiting, "an unlock prompt is open");
    if (!r->prompting) return finish(r, std::unexpected(locked("the collection is locked")));
    // A read is answered at once, so the member sees what the prompt is for while it is open; the
    // next read after they unlock finds the entry. A write or a removal waits for its prompt, so
    // one answered as failed never lands later.
    if (r->kind == Kind::get) r->reply->give(std::unexpected(locked("an unlock prompt is open")));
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
    if (r->kind == Kind::remove) return remove_next(r);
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

  // Removal, one entry after the other: its secret is blanked first, because some keyrings
  // (KeePassXC) keep a removed entry in a recycle bin, secret and all.
  static void remove_next(Request* r) {
    if (r->items == nullptr) return finish(r, Answer(std::optional<std::string>()));
    g_clear_object(&r->item);
    r->item = SECRET_ITEM(r->items->data);  // the list's reference moves here
    r->items = g_list_delete_link(r->items, r->items);
    g_autoptr(SecretValue) blank = secret_value_new("", 0, "text/plain");
    secret_item_set_secret(r->item, blank, r->cancel, &Broker::on_blanked, r);
  }

  static void on_blanked(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    // The entry goes all the same: a service that cannot rewrite it still deletes it.
    if (!secret_item_set_secret_finish(r->item, result, &e))
      log::warn(log::kAuth, "the keyring entry's secret could not be blanked before its removal",
                {{"error", e ? e->message : "refused"}});
    secret_item_delete(r->item, r->cancel, &Broker::on_deleted, r);
  }

  static void on_deleted(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Request*>(data);
    g_autoptr(GError) e = nullptr;
    if (!secret_item_delete_finish(r->item, result, &e) && e != nullptr) return finish(r, e);
    remove_next(r);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::mutex m_;
  int prompts_open_ = 0;
  bool declined_ = false;
  bool ending_ = false;
  std::deque<Request*> queue_;  // in the order asked; the front one is with the service
  Request* current_ = nullptr;
  SecretService* service_ = nullptr;  // opened once, on the broker's thread only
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
