// The system store on Linux: each secret is one item in the Secret Service
// (GNOME Keyring, KWallet) with the attributes service = the application
// identifier and account = the secret's name, labelled "Zelvo", created in
// the default collection. A store keeps no state of its own; libsecret
// shares one connection per process, and the calls of the process share
// the one unlock prompt and the quitting switch.
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "secret/store.h"

namespace zelvo::secret {
namespace {

constexpr std::string_view kRead = "Secret Service lezen";
constexpr std::string_view kWrite = "Secret Service schrijven";
constexpr std::string_view kDelete = "Secret Service verwijderen";

const std::string& appID() {
  static const std::string id(build::kAppID);
  return id;
}

// Items are matched on service and account alone, not on the schema name
// libsecret records with them, so an item of the right shape is found
// whoever wrote it.
const SecretSchema* schema() {
  static const SecretSchema s = {
      .name = appID().c_str(),
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }  // wipes the bytes
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// What all calls of the process share: the cancellables of the calls
// running (so that quitting can end them), whether a call waits on an
// unlock prompt, and whether the program is quitting.
struct Shared {
  std::mutex mu;
  std::condition_variable_any cv;   // a prompted call ended, or quitting began
  std::set<GCancellable*> running;  // guarded by mu
  bool prompting = false;           // guarded by mu
  bool quitting = false;            // guarded by mu
  // A prompt was dismissed: the person said no. From then on only a write
  // (a change they asked for) asks again, not every read that follows it.
  bool refused = false;             // guarded by mu
};

// The outcome of a call that may prompt, as its own thread leaves it.
struct PromptRun {
  bool done = false;  // guarded by Shared::mu
  Err result;         // guarded by Shared::mu
};

// A GError as the worker of a prompted call reports it: Canceled when it
// was cancelled, ErrLocked when the collection stayed locked.
Err promptError(GError* e) {
  Err r;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    r = Canceled;
  } else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    r = ErrLocked;
  } else {
    r = Err::New(e->message ? e->message : "onbekende fout");
  }
  g_error_free(e);
  return r;
}

Shared& shared() {
  static Shared* s = new Shared;  // lives to the end: calls may run at exit
  return *s;
}

gpointer refCopy(gconstpointer p, gpointer) { return g_object_ref(const_cast<gpointer>(p)); }

bool lockedError(const GError* e) { return e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED; }

// One operation: a GCancellable that the context (and quitting) cancels, so
// that a call waiting on the bus or on an unlock prompt ends with it.
class Call {
 public:
  Call(const Context& ctx, std::string_view step)
      : ctx_(ctx),
        step_(step),
        cancel_(g_cancellable_new()),
        link_(ctx.Token(), Cancel{cancel_.get()}) {
    attrs_.reset(g_hash_table_new(g_str_hash, g_str_equal));
    Shared& sh = shared();
    std::lock_guard lk(sh.mu);
    sh.running.insert(cancel_.get());
    if (sh.quitting) g_cancellable_cancel(cancel_.get());
  }
  ~Call() {
    Shared& sh = shared();
    std::lock_guard lk(sh.mu);
    sh.running.erase(cancel_.get());
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancel_.get(); }
  // The attributes of the item named `name`; the table borrows the strings.
  GHashTable* attributes(const std::string& name) {
    g_hash_table_insert(attrs_.get(), const_cast<char*>("service"),
                        const_cast<char*>(appID().c_str()));
    g_hash_table_insert(attrs_.get(), const_cast<char*>("account"),
                        const_cast<char*>(name.c_str()));
    return attrs_.get();
  }

  // Opening a session never asks the user anything. Its failure means that
  // no Secret Service answers on this session bus.
  Result<ServicePtr> connect() {
    GError* e = nullptr;
    ServicePtr svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &e));
    if (e) {
      ErrorPtr owned(e);
      if (cancelled(owned.get())) return Fail(failure(std::move(owned)));
      return Fail(Wrap(step_, Wrap("niet bereikbaar", Wrap(owned->message ? owned->message : "onbekende fout",
                                                             ErrNoSystemStore))));
    }
    if (!svc) return Fail(Wrap(step_, Wrap("niet bereikbaar", ErrNoSystemStore)));
    return svc;
  }

  // The items holding the name, as they are: found without unlocking, so
  // without a prompt. With `secrets`, the values of unlocked ones are loaded.
  Result<GList*> search(SecretService* svc, const std::string& name, bool secrets) {
    GError* e = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GList* found = secret_service_search_sync(svc, schema(), attributes(name), flags, cancellable(), &e);
    if (e) return Fail(failure(ErrorPtr(e)));
    return found;
  }

  // Unlocks `items` through the system's prompt.
  Err unlock(SecretService* svc, GList* items, bool write) {
    if (!write) {
      std::lock_guard lk(shared().mu);
      if (shared().refused) return Wrap(step_, ErrLocked);
    }
    // The thread owns what it uses: it may outlive this call.
    std::shared_ptr<SecretService> s(SECRET_SERVICE(g_object_ref(svc)), g_object_unref);
    std::shared_ptr<GList> copy(g_list_copy_deep(items, refCopy, nullptr),
                                [](GList* l) { g_list_free_full(l, g_object_unref); });
    return prompted([s, copy](GCancellable* c) -> Err {
      GError* e = nullptr;
      GList* unlocked = nullptr;
      gint n = secret_service_unlock_sync(s.get(), copy.get(), c, &unlocked, &e);
      g_list_free_full(unlocked, g_object_unref);
      if (e) return promptError(e);
      return n > 0 ? Err() : ErrLocked;  // none unlocked: the prompt was dismissed
    });
  }

  // Stores a new item in the default collection. When that collection is
  // locked or missing, storing asks the user (to unlock it, or to make a
  // keyring), so it is a prompted call, as unlock is.
  Err create(SecretService* svc, const std::string& name, SecretValue* v) {
    GError* e = nullptr;
    bool prompts = true;
    {
      std::unique_ptr<SecretCollection, GObjectUnref> def(secret_collection_for_alias_sync(
          svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &e));
      if (e) return failure(ErrorPtr(e));
      prompts = !def || secret_collection_get_locked(def.get());
    }
    std::shared_ptr<SecretService> s(SECRET_SERVICE(g_object_ref(svc)), g_object_unref);
    std::shared_ptr<SecretValue> value(secret_value_ref(v), secret_value_unref);
    auto store = [s, value, name](GCancellable* c) -> Err {
      std::unique_ptr<GHashTable, HashUnref> attrs(g_hash_table_new(g_str_hash, g_str_equal));
      g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(appID().c_str()));
      g_hash_table_insert(attrs.get(), const_cast<char*>("account"), const_cast<char*>(name.c_str()));
      GError* e = nullptr;
      gboolean ok =
          secret_service_store_sync(s.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, "Zelvo", value.get(), c, &e);
      if (ok) return {};
      return e ? promptError(e) : ErrLocked;  // a dismissed prompt leaves the collection locked
    };
    if (prompts) return prompted(std::move(store));
    Err r = store(cancellable());
    if (Is(r, Canceled)) return ctx_.Done() ? Wrap(step_, ctx_.Error()) : Wrap(step_, ErrLocked);
    return r ? Wrap(step_, r) : Err();
  }

  // Runs `op`, a call that may show the system's prompt, on a thread of its
  // own and waits for it, for the caller's context, or for quitting,
  // whichever comes first. Only one call of the process waits on a prompt
  // at a time; the others fail at once, since the answer depends on a
  // person and the caller may be something that should not wait for one
  // (a list, a background task). The prompt itself is not cancelled: the
  // keyring daemon of Debian 12 does not survive a prompt dismissed by its
  // caller while the prompter shows it. It stays until the person answers
  // it (their answer then ends the thread and frees the prompt for the next
  // call) or until the program has gone, which ends it too.
  Err prompted(std::function<Err(GCancellable*)> op) {
    Shared& sh = shared();
    {
      std::lock_guard lk(sh.mu);
      if (sh.prompting || sh.quitting) return Wrap(step_, ErrLocked);
      sh.prompting = true;
    }
    auto run = std::make_shared<PromptRun>();
    std::thread([run, op = std::move(op)] {
      Err r = op(nullptr);
      Shared& sh = shared();
      std::lock_guard lk(sh.mu);
      run->result = r;
      run->done = true;
      sh.prompting = false;
      sh.refused = Is(r, ErrLocked);
      sh.cv.notify_all();
    }).detach();
    std::unique_lock lk(sh.mu);
    sh.cv.wait(lk, ctx_.Token(), [&] { return run->done || sh.quitting; });
    if (run->done && !Is(run->result, Canceled)) return run->result ? Wrap(step_, run->result) : Err();
    if (ctx_.Done()) return Wrap(step_, ctx_.Error());
    return Wrap(step_, ErrLocked);  // quitting: nobody will answer
  }

  // The step's error for a GError; a cancelled call gives the context's
  // error, or ErrLocked when quitting ended it.
  Err failure(ErrorPtr e) const {
    if (cancelled(e.get())) {
      if (ctx_.Done()) return Wrap(step_, ctx_.Error());
      return Wrap(step_, ErrLocked);
    }
    if (lockedError(e.get())) return Wrap(step_, ErrLocked);
    return Wrap(step_, Err::New(e->message ? e->message : "onbekende fout"));
  }

 private:
  static bool cancelled(const GError* e) { return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

  struct Cancel {
    GCancellable* c;
    void operator()() const { g_cancellable_cancel(c); }
  };
  const Context& ctx_;
  std::string_view step_;
  std::unique_ptr<GCancellable, GObjectUnref> cancel_;
  std::stop_callback<Cancel> link_;  // after cancel_: ends before it is released
  std::unique_ptr<GHashTable, HashUnref> attrs_;
};

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

bool anyLocked(GList* items) {
  for (GList* l = items; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

class SecretServiceStore final : public Store {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view name) override {
    if (!ValidName(name)) return Fail(ErrInvalidName);
    Call call(ctx, kRead);
    auto svc = call.connect();
    if (!svc) return Fail(svc.error());
    std::string key(name);
    auto found = call.search(svc->get(), key, true);
    if (!found) return Fail(found.error());
    ItemList items(*found);
    if (!items) return Fail(ErrNotFound);
    if (anyLocked(items.get())) {
      if (Err e = call.unlock(svc->get(), items.get(), false)) return Fail(e);
      auto again = call.search(svc->get(), key, true);
      if (!again) return Fail(again.error());
      items.reset(*again);
      if (!items) return Fail(ErrNotFound);
    }
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) continue;
      ValuePtr v(secret_item_get_secret(item));
      if (!v) continue;
      gsize len = 0;
      const gchar* data = secret_value_get(v.get(), &len);
      if (!data || len == 0) return std::string();
      return std::string(data, len);
    }
    // Found, but none could be read: still locked, not absent.
    return Fail(Wrap(kRead, ErrLocked));
  }

  Err Set(const Context& ctx, std::string_view name, std::string_view value) override {
    if (!ValidName(name)) return ErrInvalidName;
    if (value.size() > kMaxValueSize) return ErrTooLarge;
    Call call(ctx, kWrite);
    auto svc = call.connect();
    if (!svc) return svc.error();
    std::string key(name);
    // Values are bytes, not text: the content type keeps them as they are.
    ValuePtr v(secret_value_new(value.empty() ? "" : value.data(),
                                static_cast<gssize>(value.size()), "application/octet-stream"));

    // Items that already hold the name get the new value and keep their
    // label; only when there is none is one created.
    auto found = call.search(svc->get(), key, false);
    if (!found) return found.error();
    ItemList items(*found);
    if (!items) {
      // Replacing an item of the same attributes settles a race with another
      // process creating the same name at the same moment.
      return call.create(svc->get(), key, v.get());
    }
    if (anyLocked(items.get())) {
      if (Err e = call.unlock(svc->get(), items.get(), true)) return e;
    }
    for (GList* l = items.get(); l; l = l->next) {
      GError* e = nullptr;
      if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), v.get(), call.cancellable(), &e)) {
        return e ? call.failure(ErrorPtr(e)) : Wrap(kWrite, Err::New("item niet bijgewerkt"));
      }
    }
    return {};
  }

  Err Delete(const Context& ctx, std::string_view name) override {
    if (!ValidName(name)) return ErrInvalidName;
    Call call(ctx, kDelete);
    auto svc = call.connect();
    if (!svc) return svc.error();
    std::string key(name);
    auto found = call.search(svc->get(), key, false);
    if (!found) return found.error();
    ItemList items(*found);
    if (!items) return {};  // nothing held the name: that is success
    if (anyLocked(items.get())) {
      if (Err e = call.unlock(svc->get(), items.get(), true)) return e;
    }
    for (GList* l = items.get(); l; l = l->next) {
      GError* e = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), call.cancellable(), &e) && e) {
        return call.failure(ErrorPtr(e));
      }
    }
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<Store>> NewOS() {
  return std::shared_ptr<Store>(std::make_shared<SecretServiceStore>());
}

void StopWaiting() {
  Shared& sh = shared();
  std::vector<GCancellable*> running;
  {
    std::lock_guard lk(sh.mu);
    sh.quitting = true;
    for (GCancellable* c : sh.running) running.push_back(G_CANCELLABLE(g_object_ref(c)));
  }
  sh.cv.notify_all();
  // Cancelling runs libsecret's handlers: not with the lock held.
  for (GCancellable* c : running) {
    g_cancellable_cancel(c);
    g_object_unref(c);
  }
}

}  // namespace zelvo::secret
