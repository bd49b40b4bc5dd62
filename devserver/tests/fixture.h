// A development service started in-process on a free port over a private
// folder, and a small HTTP client that speaks its protocol for tests.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "devserver/records.h"
#include "devserver/server.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::devserver::testing {

inline const std::string kAlice = "alice@zelvo.test";
inline const std::string kBob = "bob@example.nl";  // the recipient of test boxes

struct Resp {
  int status = 0;  // 0 when no answer came
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  json::Value json() const {
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
  std::string error() const {
    auto v = json();
    return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
  }
};

// One request per call, on a connection of its own, so that tests may
// call from several threads at once.
class Client {
 public:
  explicit Client(std::string origin) : origin_(std::move(origin)) {}

  Resp Do(const std::string& method, const std::string& pathAndQuery, const std::string& body = {},
          httplib::Headers headers = {}, const std::string& account = kAlice,
          const std::string& type = "application/json") const {
    httplib::Client c(origin_);
    c.set_url_encode(false);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    if (!account.empty()) headers.emplace("Authorization", "Bearer dev:" + account);
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return c.Get(pathAndQuery, headers);
      if (method == "DELETE") return c.Delete(pathAndQuery, headers);
      if (method == "POST") return c.Post(pathAndQuery, headers, body, type);
      return c.Put(pathAndQuery, headers, body, type);
    };
    httplib::Result r = send();
    Resp out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    return out;
  }

  Resp Get(const std::string& path, const std::string& account = kAlice) const {
    return Do("GET", path, {}, {}, account);
  }
  Resp Post(const std::string& path, const json::Ordered& body, const std::string& account = kAlice) const {
    return Do("POST", path, json::Encode(body), {}, account);
  }
  Resp Delete(const std::string& path, const std::string& account = kAlice) const {
    return Do("DELETE", path, {}, {}, account);
  }
  // A storage URL handed out by the service: absolute, no Authorization.
  Resp PutURL(const std::string& url, const std::string& body) const {
    EXPECT_EQ(url.rfind(origin_, 0), 0u) << url;
    return Do("PUT", url.substr(origin_.size()), body, {}, "", "application/octet-stream");
  }

  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
};

inline std::string NewID() { return *NewUUID(); }

// An expiry `hours` from now, in whole seconds as the client sends it.
inline std::string ExpiryIn(int64_t hours) { return Time::FromUnix(Time::Now().Unix() + hours * 3600).Format(); }

inline int64_t CipherSizeOf(int64_t plain) { return plain + kTagSize * ChunkCount(plain); }

// Bytes standing for sealed chunk `index` of a file of `plain` bytes; the
// service cannot open them, so only the length matters (and the fill, for
// telling uploads apart).
inline std::string Sealed(int64_t plain, int64_t index, char fill = 's') {
  return std::string(static_cast<size_t>(PlainLength(plain, index) + kTagSize), fill);
}

// The block id of an index, written here independently of the service.
inline std::string BlockIDOf(int64_t index) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(index));
  unsigned char out[13];
  EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digits), 8);
  return std::string(reinterpret_cast<char*>(out), 12);
}

// The template with its placeholder replaced as the client does it.
inline std::string BlockURL(const std::string& tmpl, int64_t index) {
  std::string id = BlockIDOf(index);
  id.replace(id.size() - 1, 1, "%3D");
  std::string url = tmpl;
  url.replace(url.find("{blockId}"), 9, id);
  return url;
}

inline json::Ordered Obj(std::initializer_list<std::pair<const std::string, json::Ordered>> members) {
  json::Ordered o = json::Ordered::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

inline std::vector<int64_t> Ints(const json::Value& v) {
  std::vector<int64_t> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.get<int64_t>());
  }
  return out;
}

// One service per test over a fresh folder.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  Options BaseOptions() const {
    Options o;
    o.dataDir = dir_.path() + "/data";
    o.port = 0;
    o.limits.maxFileBytes = int64_t{1} << 30;
    o.limits.maxBoxBytes = int64_t{2} << 30;
    o.limits.maxExpiryDays = 30;
    return o;
  }

  void Start() { Start(BaseOptions()); }
  void Start(Options o) {
    server_.reset();
    auto s = Server::Start(std::move(o));
    ASSERT_OK(s);
    server_ = std::move(*s);
    api_ = std::make_unique<Client>(server_->URL());
  }

  const Client& api() const { return *api_; }

  std::string CreateBox(const std::string& account = kAlice, int64_t hours = 24 * 7) {
    std::string id = NewID();
    Resp r = api().Post("/api/v1/boxes", Obj({{"id", id}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(hours)}}),
                        account);
    EXPECT_EQ(r.status, 201) << r.body;
    return id;
  }

  Resp PutManifest(const std::string& box, const std::string& bytes, httplib::Headers pre) {
    return api().Do("PUT", "/api/v1/boxes/" + box + "/manifest", bytes, std::move(pre), kAlice,
                    "application/octet-stream");
  }

  Resp Register(const std::string& box, const std::string& file, int64_t plain,
                json::Ordered modes = json::Ordered::array({"blocks", "parts"})) {
    return api().Post("/api/v1/boxes/" + box + "/files",
                      Obj({{"fileId", file},
                           {"chunks", ChunkCount(plain)},
                           {"cipherSize", CipherSizeOf(plain)},
                           {"uploadModes", std::move(modes)}}));
  }

  Resp Complete(const std::string& box, const std::string& file) {
    return api().Post("/api/v1/boxes/" + box + "/files/" + file + "/complete", json::Ordered::object());
  }

  // Registers a blocks-mode file and uploads every chunk.
  void UploadAll(const std::string& box, const std::string& file, int64_t plain) {
    Resp t = Register(box, file, plain);
    ASSERT_EQ(t.status, 200) << t.body;
    std::string tmpl = t.json()["urlTemplate"].get<std::string>();
    for (int64_t i = 0; i < ChunkCount(plain); ++i) {
      ASSERT_EQ(api().PutURL(BlockURL(tmpl, i), Sealed(plain, i)).status, 201);
    }
  }

  Resp SetFaults(const json::Ordered& doc) { return api().Do("POST", "/_dev/faults", json::Encode(doc), {}, ""); }

  zelvo::testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> api_;
};

}  // namespace zelvo::devserver::testing
