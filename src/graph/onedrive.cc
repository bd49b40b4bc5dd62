// The OneDrive key store: one "<box id>.key" file per box in the folder
// "boxes" of the application's app folder, holding the key text.
#include <utility>

#include "base/random.h"
#include "graph/internal.h"
#include "graph/keystore.h"
#include "net/curl_transport.h"

namespace zelvo::graph {

namespace {

// Bounds on what a misbehaving answer can cost: the key text read from a
// download, and the pages of one listing.
constexpr size_t kKeyReadLimit = 256;
constexpr int kMaxPages = 50;

std::string boxesFolder() { return std::string(kGraphBase) + "/v1.0/me/drive/special/approot:/boxes"; }

bool ok(int status) { return status >= 200 && status <= 299; }

class oneDrive final : public KeyStore {
 public:
  oneDrive(TokenFunc tokens, std::shared_ptr<net::Transport> hc, tuning t)
      : tokens_(std::move(tokens)), hc_(std::move(hc)), tune_(t) {}

  Result<kistcrypto::BoxKey> Get(const Context& ctx, std::string_view boxID) override {
    if (!validBoxID(boxID)) return Fail(ErrInvalidBoxID);
    for (int attempt = 1;; ++attempt) {
      auto key = readOnce(ctx, boxID);
      if (key || KindOf(key.error()) != Kind::Unavailable || attempt >= tune_.attempts) return key;
      if (Err err = sleep(ctx, tune_.wait(nullptr, attempt))) return Fail(err);
    }
  }

  Result<std::vector<StoredKey>> List(const Context& ctx) override {
    std::vector<StoredKey> keys;
    std::string url = boxesFolder() + ":/children?$select=name,lastModifiedDateTime&$top=200";
    const std::string linkPrefix = std::string(kGraphBase) + "/";
    for (int page = 0; page < kMaxPages; ++page) {
      auto a = call(ctx, *hc_, tokens_, "GET", url);
      if (!a) return Fail(a.error());
      int status = a->resp.status;
      if (status == 404) {  // no folder yet: no keys
        discard(&a->resp);
        return keys;
      }
      if (status != 200) {
        discard(&a->resp);
        return Fail(StatusError(status));
      }
      auto members = readJSON(a->resp);
      if (!members) return Fail(MakeError(Kind::Invalid, status));
      struct entry {
        std::string name, modified;
      };
      std::vector<entry> entries;
      Err err = json::Reader(*members)
                    .List<entry>("value", entries,
                                 [](const json::Value& v, entry& e) {
                                   return json::Reader(v)
                                       .Str("name", e.name)
                                       .Str("lastModifiedDateTime", e.modified)
                                       .Done();
                                 })
                    .Done();
      if (err) return Fail(MakeError(Kind::Invalid, status, err));
      for (const auto& e : entries) {
        std::string_view name = e.name;
        if (!name.ends_with(".key")) continue;
        name.remove_suffix(4);
        if (!validBoxID(name)) continue;
        auto t = Time::Parse(e.modified);
        keys.push_back({std::string(name), t ? *t : Time()});
      }
      std::string next = text(*members, "@odata.nextLink");
      if (!next.starts_with(linkPrefix)) break;  // the last page, or a link we do not follow
      url = std::move(next);
    }
    return keys;
  }

  Err Put(const Context& ctx, std::string_view boxID, std::span<const uint8_t> key) override {
    if (!validBoxID(boxID)) return ErrInvalidBoxID;
    auto text = keyText(key);
    if (!text) return text.error();
    auto a = call(ctx, *hc_, tokens_, "PUT", boxesFolder() + "/" + std::string(boxID) + ".key:/content",
                  "text/plain", *text);
    Wipe(*text);
    if (!a) return a.error();
    discard(&a->resp);
    return ok(a->resp.status) ? Err() : StatusError(a->resp.status);
  }

  Err Remove(const Context& ctx, std::string_view boxID) override {
    if (!validBoxID(boxID)) return ErrInvalidBoxID;
    auto a = call(ctx, *hc_, tokens_, "DELETE", boxesFolder() + "/" + std::string(boxID) + ".key");
    if (!a) return a.error();
    discard(&a->resp);
    int status = a->resp.status;
    return ok(status) || status == 404 ? Err() : StatusError(status);
  }

 private:
  // One try of Get: the file's download address, then its content.
  Result<kistcrypto::BoxKey> readOnce(const Context& ctx, std::string_view boxID) {
    auto a = call(ctx, *hc_, tokens_, "GET",
                  boxesFolder() + "/" + std::string(boxID) + ".key?select=id,@microsoft.graph.downloadUrl");
    if (!a) return Fail(a.error());
    int status = a->resp.status;
    if (status != 200) {
      discard(&a->resp);
      return Fail(status == 404 ? ErrNoKey : StatusError(status));
    }
    auto members = readJSON(a->resp);
    std::string url = members ? text(*members, "@microsoft.graph.downloadUrl") : "";
    if (!isDownloadURL(url)) return Fail(MakeError(Kind::Invalid, 200));
    auto r = fetchPlain(ctx, *hc_, url, "", kKeyReadLimit);
    if (!r) return Fail(r.error());
    if (r->status != 200) {
      discard(&*r);
      return Fail(StatusError(r->status));
    }
    auto key = keyFrom(r->Text());
    Wipe(r->body.data(), r->body.size());
    return key;
  }

  const TokenFunc tokens_;
  const std::shared_ptr<net::Transport> hc_;
  const tuning tune_;
};

}  // namespace

std::shared_ptr<KeyStore> NewOneDrive(TokenFunc tokens, std::shared_ptr<net::Transport> hc, tuning t) {
  if (!hc) hc = net::DefaultTransport();
  return std::make_shared<oneDrive>(std::move(tokens), std::move(hc), t);
}

}  // namespace zelvo::graph
