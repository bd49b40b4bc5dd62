// The S3 store: one object per file, "<box id>/<file id>" in the bucket,
// uploaded by the client as a multipart upload. Part tickets are presigned
// UploadPart URLs; what is held is what ListParts answers; completion
// completes the upload and checks the object's length. The service keeps
// no upload ids of its own: ListMultipartUploads finds a file's upload
// again after a restart, so a service killed between the parts and the
// completion loses nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/random.h"
#include "devserver/backend.h"
#include "devserver/sigv4.h"
#include "devserver/store.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinPart = 5 * 1024 * 1024;     // what S3 takes for every part but the last
constexpr int64_t kMaxPresign = 7 * 24 * 3600;    // the longest a presigned URL may last
constexpr auto kConnectTime = 15s;
constexpr auto kRequestTime = 120s;               // reading or writing one request's bytes
constexpr int kMaxPages = 10000;                  // listing pages followed at most

const Err ErrS3 = Err::New("devserver: S3-opslag");

std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&#34;", '"'}};
    bool done = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out += c;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// The texts of every <tag>...</tag> in `xml`, in order (no nesting of the
// same tag in the answers read here).
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  for (size_t at = 0;;) {
    size_t b = xml.find(open, at);
    if (b == std::string_view::npos) break;
    b += open.size();
    size_t e = xml.find(close, b);
    if (e == std::string_view::npos) break;
    out.push_back(xml.substr(b, e - b));
    at = e + close.size();
  }
  return out;
}

std::string element(std::string_view xml, std::string_view tag) {
  auto all = elements(xml, tag);
  return all.empty() ? std::string() : xmlUnescape(all.front());
}

// A key file: a regular file of its owner, readable by nobody else.
Result<std::string> readKeyFile(const std::string& path, std::string_view what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(fs::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Err::New("devserver: " + std::string(what) + " " + path + " is geen bestand"));
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return Fail(Err::New("devserver: " + std::string(what) + " " + path +
                         " mag alleen voor de eigenaar leesbaar zijn (chmod 600)"));
  }
  auto text = fs::ReadFile(path);
  if (!text) return Fail(text.error());
  std::string key = Trim(*text);
  Wipe(*text);
  if (key.empty()) return Fail(Err::New("devserver: " + std::string(what) + " " + path + " is leeg"));
  return key;
}

// The store's origin: scheme and authority, nothing else.
struct Endpoint {
  std::string scheme, authority;
  std::string Authority() const { return authority; }
};

std::optional<Endpoint> parseEndpoint(std::string_view url) {
  Endpoint e;
  for (std::string_view scheme : {"http", "https"}) {
    if (url.starts_with(std::string(scheme) + "://")) e.scheme = scheme;
  }
  if (e.scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(e.scheme.size() + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.back() != ']') {
    auto port = ParseCount(rest.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535 || colon == 0) return std::nullopt;
  }
  e.authority = Lower(rest);
  return e;
}

struct Response {
  int status = 0;
  std::string body;
  std::string contentLength;
  std::string_view Text() const { return body; }
};

struct Part {
  int64_t number = 0;  // 1-based, as S3 counts
  int64_t size = 0;
  std::string etag;
};

class S3Backend final : public Backend {
 public:
  S3Backend(const S3Settings& s, Endpoint endpoint, sigv4::Keys keys, const BackendContext& c)
      : s_(s), endpoint_(std::move(endpoint)), keys_(std::move(keys)), now_(c.now), log_(c.logger) {}
  ~S3Backend() override {
    Wipe(keys_.secretKey);
  }

  std::string_view Name() const override { return "s3"; }
  std::string Stamp() const override { return "s3 " + origin() + "/" + s_.bucket; }

  Err CheckSettings(const UploadSettings& u) const override { return CheckS3Upload(u); }

  Result<std::string> BlockTemplate(const std::string&, const FileRec&, const Grant&) override {
    return Fail(Refuse(400, "invalid_upload_mode"));
  }

  Result<std::string> PartURL(const std::string& boxId, const FileRec& f, int64_t part, const Grant& g) override {
    auto id = uploadFor(boxId, f.id, /*create=*/true);
    if (!id) return Fail(id.error());
    // Signed as of the whole second the URL names, so that it never lasts
    // past the ticket's expiry.
    Time now = now_ ? now_() : Time::Now();
    now = Time::FromUnix(now.Unix());
    int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(g.expiresAt.Sub(now)).count();
    ttl = std::clamp<int64_t>(ttl, 1, kMaxPresign);
    sigv4::Request r = request("PUT", boxId, f.id);
    r.query = {{"partNumber", std::to_string(part + 1)}, {"uploadId", *id}};
    // The URL grants this one part of this one upload until the ticket's
    // expiry, and nothing else: no other key, no other operation.
    return origin() + r.path + "?" + sigv4::Presign(keys_, r, now, ttl, s_.region);
  }

  Result<Holding> Held(const std::string& boxId, const FileRec& f) override {
    auto id = uploadFor(boxId, f.id, /*create=*/false);
    if (!id) return Fail(id.error());
    Holding out;
    if (id->empty()) {
      // No upload under way: either nothing was sent yet, or the upload
      // was completed and the service stopped before it recorded that.
      auto size = objectSize(boxId, f.id);
      if (!size) return Fail(size.error());
      if (*size == f.cipherSize) {
        for (int64_t n = 0; n < f.PieceCount(); ++n) out[n] = Piece{f.ExpectedSize(n)};
      }
      return out;
    }
    auto parts = listParts(boxId, f.id, *id);
    if (!parts) return Fail(parts.error());
    if (!*parts) {
      // The upload is gone (aborted, or ended by the store's own rules):
      // nothing is held, and the next part URL starts a new one.
      forget(boxId, f.id);
      return out;
    }
    for (const auto& p : **parts) out[p.number - 1] = Piece{p.size};
    return out;
  }

  Err Commit(const std::string& boxId, const FileRec& f, const Holding& held) override {
    auto id = uploadFor(boxId, f.id, /*create=*/false);
    if (!id) return id.error();
    if (id->empty()) return checkObject(boxId, f);  // completed before, by an earlier run
    auto parts = listParts(boxId, f.id, *id);
    if (!parts) return parts.error();
    if (!*parts) {
      forget(boxId, f.id);
      return Wrap("de upload van het bestand bestaat niet meer", ErrS3);
    }
    std::string body = "<CompleteMultipartUpload>";
    int64_t listed = 0;
    for (const auto& p : **parts) {
      auto h = held.find(p.number - 1);
      if (h == held.end()) continue;
      if (h->second.size != p.size) return Err::New("devserver: deel " + std::to_string(p.number) + " veranderde");
      body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + p.etag + "</ETag></Part>";
      ++listed;
    }
    body += "</CompleteMultipartUpload>";
    if (listed != f.PieceCount()) return Err::New("devserver: de opslag houdt niet elk deel");
    sigv4::Request r = request("POST", boxId, f.id);
    r.query = {{"uploadId", *id}};
    auto resp = send(r, body);
    if (!resp) return resp.error();
    // A completion can fail after its 200: the error is then in the body.
    if (resp->status != 200 || resp->Text().find("<Error>") != std::string_view::npos) {
      return storeError("CompleteMultipartUpload", *resp);
    }
    forget(boxId, f.id);
    return checkObject(boxId, f);
  }

  Err Remove(const std::string& boxId, const std::string& fileId) override {
    forget(boxId, fileId);
    auto ids = uploads(boxId, fileId);
    if (!ids) return ids.error();
    for (const auto& id : *ids) {
      sigv4::Request r = request("DELETE", boxId, fileId);
      r.query = {{"uploadId", id}};
      auto resp = send(r, "");
      if (!resp) return resp.error();
      if (resp->status != 204 && resp->status != 200 && resp->status != 404) {
        return storeError("AbortMultipartUpload", *resp);
      }
    }
    auto resp = send(request("DELETE", boxId, fileId), "");
    if (!resp) return resp.error();
    if (resp->status != 204 && resp->status != 200 && resp->status != 404) return storeError("DeleteObject", *resp);
    return {};
  }

  Result<std::string> ReadRange(const std::string& boxId, const FileRec& f, int64_t n, int64_t offset,
                                int64_t length) override {
    if (length <= 0) return std::string();
    int64_t start = offset;
    for (int64_t m = 0; m < n; ++m) start += f.ExpectedSize(m);
    sigv4::Request r = request("GET", boxId, f.id);
    r.headers["range"] = "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1);
    auto resp = send(r, "");
    if (!resp) return Fail(resp.error());
    if (resp->status != 206 && resp->status != 200) return Fail(storeError("GetObject", *resp));
    std::string out(resp->Text());
    if (resp->status == 200) out = out.substr(0, static_cast<size_t>(length));  // a store that ignores Range
    return out;
  }

  Err Reach() const {
    sigv4::Request r;
    r.method = "HEAD";
    r.path = "/" + s_.bucket;
    r.headers["host"] = endpoint_.Authority();
    auto resp = send(r, "");
    if (!resp) return resp.error();
    if (resp->status != 200) return storeError("HeadBucket", *resp);
    return {};
  }

 private:
  std::string origin() const { return endpoint_.scheme + "://" + endpoint_.Authority(); }

  sigv4::Request request(std::string method, const std::string& boxId, const std::string& fileId) const {
    sigv4::Request r;
    r.method = std::move(method);
    // Ids are lower-case UUIDs, the bucket a checked S3 name: nothing to escape.
    r.path = "/" + s_.bucket + "/" + boxId + "/" + fileId;
    r.headers["host"] = endpoint_.Authority();
    return r;
  }

  // One signed request, on the system clock (a store refuses a skewed one,
  // and tests move only the service's clock).
  Result<Response> send(sigv4::Request r, std::string_view body) const {
    r.payloadHash = SHA256Hex(body);
    std::string auth = sigv4::Authorize(keys_, r, Time::Now(), s_.region);
    httplib::Request req;
    req.method = r.method;
    std::string query;
    for (const auto& [k, v] : r.query) {
      query += (query.empty() ? "?" : "&") + sigv4::URIEncode(k) + "=" + sigv4::URIEncode(v);
    }
    req.path = r.path + query;
    for (const auto& [k, v] : r.headers) req.set_header(k == "host" ? "Host" : k, v);
    req.set_header("Authorization", auth);
    Wipe(auth);
    req.body = std::string(body);
    if (!body.empty()) req.set_header("Content-Type", "application/xml");
    httplib::Client cli(origin());
    cli.set_connection_timeout(kConnectTime);
    cli.set_read_timeout(kRequestTime);
    cli.set_write_timeout(kRequestTime);
    auto res = cli.send(req);
    for (auto& [k, v] : req.headers) Wipe(v);
    if (!res) {
      return Fail(Wrap("S3 " + r.method + " " + r.path + ": " + httplib::to_string(res.error()), ErrS3));
    }
    return Response{res->status, std::move(res->body), res->get_header_value("Content-Length")};
  }

  Err storeError(std::string_view op, const Response& resp) const {
    // Only the store's error code and message: never a URL (its query can
    // carry a signature) or a header.
    std::string code = element(resp.Text(), "Code"), msg = element(resp.Text(), "Message");
    return Wrap(std::string(op) + ": " + std::to_string(resp.status) + (code.empty() ? "" : " " + code) +
                    (msg.empty() ? "" : " (" + msg + ")"),
                ErrS3);
  }

  // The upload ids under way for a file's object.
  Result<std::vector<std::string>> uploads(const std::string& boxId, const std::string& fileId) const {
    std::vector<std::string> out;
    const std::string key = boxId + "/" + fileId;
    std::string keyMarker, idMarker;
    for (int page = 0; page < kMaxPages; ++page) {
      sigv4::Request r;
      r.method = "GET";
      r.path = "/" + s_.bucket;
      r.headers["host"] = endpoint_.Authority();
      r.query = {{"uploads", ""}, {"prefix", key}};
      if (!keyMarker.empty()) r.query["key-marker"] = keyMarker;
      if (!idMarker.empty()) r.query["upload-id-marker"] = idMarker;
      auto resp = send(r, "");
      if (!resp) return Fail(resp.error());
      if (resp->status != 200) return Fail(storeError("ListMultipartUploads", *resp));
      std::string_view xml = resp->Text();
      for (auto u : elements(xml, "Upload")) {
        if (element(u, "Key") == key) out.push_back(element(u, "UploadId"));
      }
      if (element(xml, "IsTruncated") != "true") return out;
      keyMarker = element(xml, "NextKeyMarker");
      idMarker = element(xml, "NextUploadIdMarker");
      if (keyMarker.empty() && idMarker.empty()) return out;
    }
    return Fail(Wrap("ListMultipartUploads: te veel pagina's", ErrS3));
  }

  // The file's upload id: remembered, found in the store, or (with
  // `create`) started. Empty when there is none and none is made.
  Result<std::string> uploadFor(const std::string& boxId, const std::string& fileId, bool create) {
    const std::string key = boxId + "/" + fileId;
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    auto found = uploads(boxId, fileId);
    if (!found) return Fail(found.error());
    if (!found->empty()) {
      if (found->size() > 1) log_.Warn("meer dan één S3-upload voor een bestand", {{"key", key}});
      return ids_[key] = found->front();
    }
    if (!create) return std::string();
    sigv4::Request r = request("POST", boxId, fileId);
    r.query = {{"uploads", ""}};
    auto resp = send(r, "");
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(storeError("CreateMultipartUpload", *resp));
    std::string id = element(resp->Text(), "UploadId");
    if (id.empty()) return Fail(Wrap("CreateMultipartUpload: geen UploadId", ErrS3));
    return ids_[key] = id;
  }

  void forget(const std::string& boxId, const std::string& fileId) {
    std::lock_guard lk(mu_);
    ids_.erase(boxId + "/" + fileId);
  }

  // The parts of upload `id`, or none when the store no longer knows it.
  Result<std::optional<std::vector<Part>>> listParts(const std::string& boxId, const std::string& fileId,
                                                     const std::string& id) const {
    std::vector<Part> out;
    std::string marker;
    for (int page = 0; page < kMaxPages; ++page) {
      sigv4::Request r = request("GET", boxId, fileId);
      r.query = {{"uploadId", id}};
      if (!marker.empty()) r.query["part-number-marker"] = marker;
      auto resp = send(r, "");
      if (!resp) return Fail(resp.error());
      if (resp->status == 404) return std::optional<std::vector<Part>>();
      if (resp->status != 200) return Fail(storeError("ListParts", *resp));
      std::string_view xml = resp->Text();
      for (auto p : elements(xml, "Part")) {
        auto n = ParseCount(element(p, "PartNumber"));
        auto size = ParseCount(element(p, "Size"));
        if (!n || !size || *n < 1) return Fail(Wrap("ListParts: onleesbaar deel", ErrS3));
        out.push_back({*n, *size, element(p, "ETag")});
      }
      if (element(xml, "IsTruncated") != "true") return std::optional(std::move(out));
      std::string next = element(xml, "NextPartNumberMarker");
      if (next.empty() || next == marker) return std::optional(std::move(out));
      marker = next;
    }
    return Fail(Wrap("ListParts: te veel pagina's", ErrS3));
  }

  // The object's length, or -1 when there is none.
  Result<int64_t> objectSize(const std::string& boxId, const std::string& fileId) const {
    auto resp = send(request("HEAD", boxId, fileId), "");
    if (!resp) return Fail(resp.error());
    if (resp->status == 404) return int64_t{-1};
    if (resp->status != 200) return Fail(storeError("HeadObject", *resp));
    auto n = ParseCount(resp->contentLength);
    if (!n) return Fail(Wrap("HeadObject: geen lengte", ErrS3));
    return *n;
  }

  Err checkObject(const std::string& boxId, const FileRec& f) const {
    auto size = objectSize(boxId, f.id);
    if (!size) return size.error();
    if (*size != f.cipherSize) {
      return Wrap("het object is " + std::to_string(*size) + " bytes, niet " + std::to_string(f.cipherSize), ErrS3);
    }
    return {};
  }

  const S3Settings s_;
  const Endpoint endpoint_;
  sigv4::Keys keys_;
  const std::function<Time()> now_;
  const log::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::string> ids_;  // "<box>/<file>" to its upload id; guarded by mu_
};

bool validBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return b.front() != '-' && b.front() != '.' && b.back() != '-' && b.back() != '.';
}

}  // namespace

Err CheckS3Upload(const UploadSettings& u) {
  if (u.mode != "parts") return Err::New("devserver: de S3-opslag neemt alleen --mode parts");
  // Every part but the last is blocksPerPart whole sealed chunks.
  int64_t part = u.blocksPerPart * kMaxSealedChunk;
  if (part < kMinPart) {
    return Err::New("devserver: S3 neemt delen (op het laatste na) pas vanaf 5 MiB; --blocks-per-part " +
                    std::to_string(u.blocksPerPart) + " geeft delen van " + std::to_string(part) + " bytes");
  }
  if (u.ticketTTL.count() > kMaxPresign) {
    return Err::New("devserver: een S3-URL geldt hoogstens 7 dagen; --ticket-ttl is te lang");
  }
  return {};
}

Result<std::unique_ptr<Backend>> NewS3Backend(const S3Settings& s, const BackendContext& c) {
  auto u = parseEndpoint(s.endpoint);
  if (!u) {
    return Fail(Err::New("devserver: --s3-endpoint moet http(s)://host[:poort] zijn, zonder pad"));
  }
  if (!validBucket(s.bucket)) return Fail(Err::New("devserver: --s3-bucket is geen geldige bucketnaam"));
  if (s.region.empty() || s.region.find_first_of("/ \t\n") != std::string::npos) {
    return Fail(Err::New("devserver: --s3-region ontbreekt of is ongeldig"));
  }
  auto id = readKeyFile(s.accessKeyFile, "--s3-access-key-file");
  if (!id) return Fail(id.error());
  auto secret = readKeyFile(s.secretKeyFile, "--s3-secret-key-file");
  if (!secret) return Fail(secret.error());
  auto b = std::make_unique<S3Backend>(s, *u, sigv4::Keys{std::move(*id), std::move(*secret)}, c);
  // Reach the bucket once, so that a wrong endpoint, key or bucket stops the start.
  if (Err e = b->Reach()) return Fail(Wrap("S3-bucket " + s.bucket + " bereiken", e));
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace zelvo::devserver
