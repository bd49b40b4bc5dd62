// The Azure Blob store: the client puts each sealed chunk as a block of
// the blob "<box id>/<file id>" with a service SAS in the ticket's URL
// template; the service lists the blocks for resume and completion, commits
// them with Put Block List and checks what is committed. The service's own
// requests carry Shared Key authorisation; the account key never leaves
// this file's objects and is never logged.
#include "devserver/azure.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include <httplib.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "devserver/store.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

// The version of the storage API the service speaks and signs for.
constexpr std::string_view kVersion = "2021-12-02";

std::string formatTime(Time t, const char* fmt) {
  std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string isoSeconds(Time t) { return formatTime(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string httpDate(Time t) { return formatTime(t, "%a, %d %b %Y %H:%M:%S GMT"); }

// The block id of a chunk index: its 8 decimal digits in standard base64,
// as the client writes it. Every id of a file has the same length (12),
// which the store insists on for the blocks of one blob.
std::string blockId(int64_t index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(index));
  return base64::EncodeStd(std::string_view(digits, 8));
}
constexpr size_t kBlockIdLength = 12;

// The text of every <tag>...</tag> inside `xml`, in order. The block lists
// the store answers are flat enough for this.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
    size_t start = at + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

struct ListedBlock {
  std::string name;  // the block id, base64
  int64_t size = -1;
};

// The blocks of one section (<CommittedBlocks> or <UncommittedBlocks>).
std::vector<ListedBlock> listedBlocks(std::string_view xml, std::string_view section) {
  std::vector<ListedBlock> out;
  auto parts = elements(xml, section);
  if (parts.empty()) return out;
  for (auto block : elements(parts.front(), "Block")) {
    ListedBlock b;
    auto names = elements(block, "Name");
    auto sizes = elements(block, "Size");
    if (names.empty() || sizes.empty()) continue;
    b.name = std::string(names.front());
    if (auto n = ParseCount(sizes.front())) b.size = *n;
    out.push_back(std::move(b));
  }
  return out;
}

// The store's error code (x-ms-error-code), for messages.
std::string storeCode(const httplib::Result& r) {
  if (!r) return httplib::to_string(r.error());
  std::string code = r->get_header_value("x-ms-error-code");
  return std::to_string(r->status) + (code.empty() ? "" : " " + code);
}

bool validAccount(std::string_view s) {
  if (s.size() < 3 || s.size() > 24) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Lower-case letters, digits and single hyphens between them, 3 to 63 long.
bool validContainer(std::string_view s) {
  if (s.size() < 3 || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  if (s.find("--") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

class AzureBackend final : public Backend {
 public:
  AzureBackend(AzureSettings s, std::string key, AzureEndpoint ep, const BackendContext& c)
      : s_(std::move(s)), key_(std::move(key)), ep_(std::move(ep)), log_(c.logger) {}
  ~AzureBackend() override { Wipe(key_); }

  std::string_view Name() const override { return "azure"; }
  std::string Stamp() const override { return "azure " + ep_.origin + ep_.basePath + " " + s_.container; }
  Err CheckSettings(const UploadSettings& u) const override {
    if (u.mode != "blocks") {
      return Err::New("devserver: de opslag azure neemt alleen de uploadwijze blocks (blokken van één blob)");
    }
    return {};
  }

  // Makes the container if it is not there yet; a refused key shows here,
  // at start, rather than at the first completion.
  Err Reach() {
    auto r = send("PUT", "/" + s_.container, {{"restype", "container"}}, {}, "");
    if (r && (r->status == 201 || r->status == 409)) return {};
    if (r && r->status == 403) {
      return Err::New("devserver: de opslag azure weigert de sleutel van account " + s_.account + " (" + storeCode(r) +
                      ")");
    }
    return Err::New("devserver: de opslag azure op " + ep_.origin + " is niet te bereiken of weigert de container " +
                    s_.container + " (" + storeCode(r) + ")");
  }

  Result<std::string> BlockTemplate(const std::string& boxId, const FileRec& f, const Grant& g) override {
    // Block ids are the index in 8 digits, so every id of a file has the
    // same length only while the indexes fit them.
    if (f.chunks < 1 || f.chunks - 1 > 99'999'999) {
      return Fail(Err::New("devserver: azure: " + std::to_string(f.chunks) +
                           " blokken passen niet in blok-id's van gelijke lengte"));
    }
    auto protocol = SASProtocol(ep_.scheme);
    if (!protocol) return Fail(protocol.error());
    std::string se = isoSeconds(g.expiresAt);
    std::string sp = "w";  // put blocks of this one blob; no read, list or delete
    std::string canonical = "/blob/" + s_.account + "/" + s_.container + "/" + blobName(boxId, f.id);
    std::string toSign = ServiceSASStringToSign(sp, se, canonical, *protocol, std::string(kVersion));
    std::string sig = sign(toSign);
    return ep_.origin + ep_.basePath + blobPath(boxId, f.id) + "?comp=block&blockid={blockId}&sv=" +
           std::string(kVersion) + "&se=" + PercentEncode(se) + "&sr=b&sp=" + sp +
           "&spr=" + PercentEncode(*protocol) + "&sig=" + PercentEncode(sig);
  }

  Result<std::string> PartURL(const std::string&, const FileRec&, int64_t, const Grant&) override {
    return Fail(Err::New("devserver: de opslag azure kent geen delen"));
  }

  Result<Holding> Held(const std::string& boxId, const FileRec& f) override {
    auto r = send("GET", blobPath(boxId, f.id), {{"comp", "blocklist"}, {"blocklisttype", "all"}}, {}, "");
    if (r && r->status == 404) return Holding{};  // no block yet
    if (!r || r->status != 200) return Fail(Err::New("devserver: azure: bloklijst lezen: " + storeCode(r)));
    Holding out;
    bool foreign = false;
    // Committed first: a commit the service did not live to record still
    // counts. Uncommitted blocks of the same id are newer and win.
    for (const char* section : {"CommittedBlocks", "UncommittedBlocks"}) {
      for (const auto& b : listedBlocks(r->body, section)) {
        auto index = b.name.size() == kBlockIdLength ? BlockIndex(b.name) : std::nullopt;
        if (!index || b.size < 0) {
          foreign = true;
          continue;
        }
        out[*index] = Piece{b.size};
      }
    }
    if (foreign) {
      // Blocks under ids of another form stop every put of the client's ids
      // (the store wants ids of one length per blob): drop them all.
      log_.Warn("azure: blokken met vreemde id's verwijderd", {{"boxId", boxId}, {"fileId", f.id}});
      if (Err e = Remove(boxId, f.id)) return Fail(e);
      return Holding{};
    }
    return out;
  }

  Err Commit(const std::string& boxId, const FileRec& f, const Holding& held) override {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (const auto& [n, p] : held) xml += "<Latest>" + blockId(n) + "</Latest>";
    xml += "</BlockList>";
    auto r = send("PUT", blobPath(boxId, f.id), {{"comp", "blocklist"}},
                  {{"x-ms-blob-content-type", "application/octet-stream"}}, xml, "application/xml");
    if (!r || r->status != 201) return Err::New("devserver: azure: bloklijst vastleggen: " + storeCode(r));

    // What the store now has: exactly these blocks, committed, and a blob
    // of the registered size.
    auto list = send("GET", blobPath(boxId, f.id), {{"comp", "blocklist"}, {"blocklisttype", "committed"}}, {}, "");
    if (!list || list->status != 200) return Err::New("devserver: azure: bloklijst nagaan: " + storeCode(list));
    auto committed = listedBlocks(list->body, "CommittedBlocks");
    bool same = committed.size() == held.size();
    auto it = held.begin();
    for (size_t i = 0; same && i < committed.size(); ++i, ++it) {
      same = committed[i].name == blockId(it->first) && committed[i].size == it->second.size;
    }
    if (!same) return Err::New("devserver: azure: de vastgelegde blokken zijn niet de gevraagde");
    auto head = send("HEAD", blobPath(boxId, f.id), {}, {}, "");
    if (!head || head->status != 200) return Err::New("devserver: azure: blob nagaan: " + storeCode(head));
    auto size = ParseCount(head->get_header_value("Content-Length"));
    if (!size || *size != f.cipherSize) {
      return Err::New("devserver: azure: de blob is " + head->get_header_value("Content-Length") + " bytes, niet " +
                      std::to_string(f.cipherSize));
    }
    return {};
  }

  Err Remove(const std::string& boxId, const std::string& fileId) override {
    // Uncommitted blocks have no delete of their own: an empty block list
    // commits an empty blob and drops them, and deleting that blob removes
    // the rest. An absent blob is fine.
    std::string path = blobPath(boxId, fileId);
    auto r = send("PUT", path, {{"comp", "blocklist"}}, {},
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList></BlockList>", "application/xml");
    if (!r || (r->status != 201 && r->status != 404)) return Err::New("devserver: azure: blokken laten vallen: " + storeCode(r));
    auto d = send("DELETE", path, {}, {{"x-ms-delete-snapshots", "include"}}, "");
    if (!d || (d->status != 202 && d->status != 404)) return Err::New("devserver: azure: blob verwijderen: " + storeCode(d));
    return {};
  }

  Result<std::string> ReadRange(const std::string& boxId, const FileRec& f, int64_t n, int64_t offset,
                                int64_t length) override {
    // Blocks mode: piece n is chunk n, at n full sealed chunks into the blob.
    int64_t start = n * kMaxSealedChunk + offset;
    if (length <= 0) return std::string();
    std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1);
    auto r = send("GET", blobPath(boxId, f.id), {}, {{"x-ms-range", range}}, "");
    if (r && r->status == 416) return std::string();  // past the end: shorter than the record says
    if (!r || (r->status != 206 && r->status != 200)) return Fail(Err::New("devserver: azure: blob lezen: " + storeCode(r)));
    std::string body = std::move(r->body);
    if (r->status == 200 && static_cast<int64_t>(body.size()) > length) body = body.substr(0, length);
    return body;
  }

 private:
  static std::string blobName(const std::string& boxId, const std::string& fileId) { return boxId + "/" + fileId; }
  std::string blobPath(const std::string& boxId, const std::string& fileId) const {
    return "/" + s_.container + "/" + blobName(boxId, fileId);
  }

  std::string sign(std::string_view toSign) const {
    uint8_t mac[32];
    unsigned len = sizeof mac;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const uint8_t*>(toSign.data()),
         toSign.size(), mac, &len);
    std::string out = base64::EncodeStd(std::span<const uint8_t>(mac, len));
    Wipe(mac, sizeof mac);
    return out;
  }

  // One request with Shared Key authorisation. `path` is below the
  // endpoint's base path; query values are given unencoded.
  httplib::Result send(const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& query,
                       std::map<std::string, std::string> headers, const std::string& body,
                       const std::string& contentType = "") const {
    // The HTTP library names a type for every PUT; the signature must too.
    std::string type = method == "PUT" ? (contentType.empty() ? "application/octet-stream" : contentType) : "";
    headers["x-ms-date"] = httpDate(Time::Now());
    headers["x-ms-version"] = std::string(kVersion);
    std::string fullPath = ep_.basePath + path;
    std::string target = PercentEncode(fullPath, "/");
    std::string q;
    for (const auto& [k, v] : query) q += (q.empty() ? "?" : "&") + PercentEncode(k) + "=" + PercentEncode(v);

    std::string canonHeaders;
    for (const auto& [k, v] : headers) canonHeaders += k + ":" + v + "\n";  // already lower case, sorted
    std::string canonResource = "/" + s_.account + target;
    for (const auto& [k, v] : query) canonResource += "\n" + k + ":" + v;
    std::string length = body.empty() ? "" : std::to_string(body.size());
    std::string toSign = method + "\n" +  // verb
                         "\n" +           // Content-Encoding
                         "\n" +           // Content-Language
                         length + "\n" +  // Content-Length (empty for none)
                         "\n" +           // Content-MD5
                         type + "\n" + "\n" +  // Content-Type, Date (x-ms-date is used)
                         "\n\n\n\n" +                 // If-Modified-Since, If-Match, If-None-Match, If-Unmodified-Since
                         "\n" +                       // Range (x-ms-range is used)
                         canonHeaders + canonResource;

    httplib::Headers hs;
    for (const auto& [k, v] : headers) hs.emplace(k, v);
    std::string auth = "SharedKey " + s_.account + ":" + sign(toSign);
    hs.emplace("Authorization", auth);
    Wipe(auth);

    httplib::Client cli(ep_.origin);
    cli.set_connection_timeout(std::chrono::seconds(15));
    cli.set_read_timeout(std::chrono::seconds(120));
    cli.set_write_timeout(std::chrono::seconds(120));
    cli.set_keep_alive(false);
    cli.set_decompress(false);
    std::string t = target + q;
    if (method == "GET") return cli.Get(t, hs);
    if (method == "HEAD") return cli.Head(t, hs);
    if (method == "DELETE") return cli.Delete(t, hs);
    return cli.Put(t, hs, body, type);
  }

  const AzureSettings s_;
  std::string key_;
  const AzureEndpoint ep_;
  const log::Logger log_;
};

}  // namespace

Result<AzureEndpoint> ParseAzureEndpoint(std::string_view url) {
  AzureEndpoint ep;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Fail(Err::New("devserver: --azure-endpoint is geen URL"));
  ep.scheme = std::string(url.substr(0, colon));
  if (ep.scheme != "https" && ep.scheme != "http") {
    return Fail(Err::New("devserver: --azure-endpoint moet met https:// (of http://) beginnen"));
  }
  std::string_view rest = url.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      rest.find_first_of("?#") != std::string_view::npos) {
    return Fail(Err::New("devserver: --azure-endpoint: alleen schema, host[:poort] en een pad"));
  }
  ep.origin = ep.scheme + "://" + std::string(authority);
  if (slash != std::string_view::npos) ep.basePath = std::string(rest.substr(slash));
  while (!ep.basePath.empty() && ep.basePath.back() == '/') ep.basePath.pop_back();
  return ep;
}

Result<std::string> SASProtocol(std::string_view storeScheme) {
  // Plain http only where the store itself is reached over http (the
  // emulator on loopback); a store on https gets https-only signatures.
  if (storeScheme == "https") return std::string("https");
  if (storeScheme == "http") return std::string("https,http");
  return Fail(Err::New("devserver: azure: onbekend schema " + std::string(storeScheme)));
}

std::string ServiceSASStringToSign(std::string_view permissions, std::string_view expiry,
                                   std::string_view canonicalResource, std::string_view protocol,
                                   std::string_view version) {
  std::string s;
  for (std::string_view field : {permissions,
                                 std::string_view{},  // signedStart
                                 expiry, canonicalResource,
                                 std::string_view{},  // signedIdentifier
                                 std::string_view{},  // signedIP
                                 protocol, version,
                                 std::string_view{"b"},  // signedResource: one blob
                                 std::string_view{},     // signedSnapshotTime
                                 std::string_view{},     // signedEncryptionScope
                                 // rscc, rscd, rsce, rscl, rsct: no response headers set
                                 std::string_view{}, std::string_view{}, std::string_view{}, std::string_view{},
                                 std::string_view{}}) {
    s.append(field);
    s += '\n';
  }
  s.pop_back();  // the last field has no line feed after it
  return s;
}

Result<std::string> ReadOwnerOnlyKey(const std::string& path) {
  auto file = fs::OpenRegular(path, O_RDONLY);
  if (!file) return Fail(Wrap("sleutel van de opslag lezen", file.error()));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Fail(fs::PathErr("stat", path, errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Err::New("devserver: " + path +
                         " mag alleen voor de eigenaar leesbaar zijn (chmod 600) en moet van deze gebruiker zijn"));
  }
  auto text = fs::ReadRegularFile(path, 4096);
  if (!text) return Fail(Wrap("sleutel van de opslag lezen", text.error()));
  std::string trimmed = Trim(*text);
  Wipe(*text);
  auto key = base64::DecodeStd(trimmed);
  Wipe(trimmed);
  if (!key || key->empty()) return Fail(Err::New("devserver: " + path + " bevat geen sleutel in base64"));
  return key;
}

Result<std::unique_ptr<Backend>> NewAzureBackend(const AzureSettings& s, const BackendContext& c) {
  if (!validAccount(s.account)) {
    return Fail(Err::New("devserver: --azure-account moet 3 tot 24 kleine letters of cijfers zijn"));
  }
  if (!validContainer(s.container)) {
    return Fail(Err::New("devserver: --azure-container moet 3 tot 63 kleine letters, cijfers of koppeltekens zijn"));
  }
  if (s.keyFile.empty()) return Fail(Err::New("devserver: de opslag azure vraagt --azure-key-file"));
  if (s.endpoint.empty()) return Fail(Err::New("devserver: de opslag azure vraagt --azure-endpoint"));
  auto ep = ParseAzureEndpoint(s.endpoint);
  if (!ep) return Fail(ep.error());
  auto key = ReadOwnerOnlyKey(s.keyFile);
  if (!key) return Fail(key.error());
  auto b = std::make_unique<AzureBackend>(s, std::move(*key), std::move(*ep), c);
  if (Err e = b->Reach()) return Fail(e);
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace zelvo::devserver
