// The system store on Linux: each secret is one item in the Secret Service
// (GNOME Keyring, KWallet) with the attributes service = the application
// identifier and account = the secret's name, labelled "Zelvo", created in
// the default collection. The store keeps no state; libsecret shares one
// connection per process.
#include <libsecret/secret.h>

#include <memory>
#include <stop_token>
#include <string>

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

// One operation: a GCancellable that the context cancels, so that a call
// waiting on the bus or on an unlock prompt ends with the context.
class Call {
 public:
  Call(const Context& ctx, std::string_view step)
      : ctx_(ctx),
        step_(step),
        cancel_(g_cancellable_new()),
        link_(ctx.Token(), Cancel{cancel_.get()}) {
    attrs_.reset(g_hash_table_new(g_str_hash, g_str_equal));
  }

  GCancellable* cancellable() const { return cancel_.get(); }
  // The attributes of the item named `name`; the table borrows the strings.
  GHashTable* attributes(const std::string& name) {
    g_hash_table_insert(attrs_.get(), const_cast<char*>("service"),
                        const_cast<char*>(appID().c_str()));
    g_hash_table_insert(attrs_.get(), const_cast<char*>("account"),
                        const_cast<char*>(name.c_str()));
    return attrs_.get();
  }

  Result<ServicePtr> connect() {
    GError* e = nullptr;
    ServicePtr svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &e));
    if (e) return Fail(failure(ErrorPtr(e), "niet bereikbaar"));
    if (!svc) return Fail(Wrap(step_, Err::New("niet bereikbaar")));
    return svc;
  }

  // The step's error for a GError; a cancelled call gives the context's error.
  Err failure(ErrorPtr e, std::string_view detail = {}) const {
    if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) && ctx_.Done()) {
      return Wrap(step_, ctx_.Error());
    }
    Err inner = Err::New(e->message ? e->message : "onbekende fout");
    if (!detail.empty()) inner = Wrap(detail, inner);
    return Wrap(step_, inner);
  }

 private:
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

class SecretServiceStore final : public Store {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view name) override {
    if (!ValidName(name)) return Fail(ErrInvalidName);
    Call call(ctx, kRead);
    auto svc = call.connect();
    if (!svc) return Fail(svc.error());
    std::string key(name);
    GError* e = nullptr;
    ValuePtr v(secret_service_lookup_sync(svc->get(), schema(), call.attributes(key),
                                          call.cancellable(), &e));
    if (e) return Fail(call.failure(ErrorPtr(e)));
    if (!v) return Fail(ErrNotFound);
    gsize len = 0;
    const gchar* data = secret_value_get(v.get(), &len);
    if (!data || len == 0) return std::string();
    return std::string(data, len);
  }

  Err Set(const Context& ctx, std::string_view name, std::string_view value) override {
    if (!ValidName(name)) return ErrInvalidName;
    if (value.size() > kMaxValueSize) return ErrTooLarge;
    Call call(ctx, kWrite);
    auto svc = call.connect();
    if (!svc) return svc.error();
    std::string key(name);
    GHashTable* attrs = call.attributes(key);
    // Values are bytes, not text: the content type keeps them as they are.
    ValuePtr v(secret_value_new(value.empty() ? "" : value.data(),
                                static_cast<gssize>(value.size()), "application/octet-stream"));

    // Items that already hold the name get the new value and keep their
    // label; only when there is none is one created.
    GError* e = nullptr;
    GList* found = secret_service_search_sync(
        svc->get(), schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        call.cancellable(), &e);
    if (e) return call.failure(ErrorPtr(e));
    Err failed;
    for (GList* l = found; l && !failed; l = l->next) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), v.get(), call.cancellable(), &e)) {
        failed = e ? call.failure(ErrorPtr(e)) : Wrap(kWrite, Err::New("item niet bijgewerkt"));
        e = nullptr;
      }
    }
    bool updated = found != nullptr;
    g_list_free_full(found, g_object_unref);
    if (failed || updated) return failed;

    // Replacing an item of the same attributes settles a race with another
    // process creating the same name at the same moment.
    if (!secret_service_store_sync(svc->get(), schema(), attrs, SECRET_COLLECTION_DEFAULT, "Zelvo",
                                   v.get(), call.cancellable(), &e)) {
      return e ? call.failure(ErrorPtr(e)) : Wrap(kWrite, Err::New("item niet aangemaakt"));
    }
    return {};
  }

  Err Delete(const Context& ctx, std::string_view name) override {
    if (!ValidName(name)) return ErrInvalidName;
    Call call(ctx, kDelete);
    auto svc = call.connect();
    if (!svc) return svc.error();
    std::string key(name);
    GError* e = nullptr;
    // False without an error means nothing held the name: that is success.
    secret_service_clear_sync(svc->get(), schema(), call.attributes(key), call.cancellable(), &e);
    if (e) return call.failure(ErrorPtr(e));
    return {};
  }
};

}  // namespace

Result<std::shared_ptr<Store>> NewOS() {
  return std::shared_ptr<Store>(std::make_shared<SecretServiceStore>());
}

}  // namespace zelvo::secret
