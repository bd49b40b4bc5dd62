// The operations of the service client and their checks on the answers.
#include <algorithm>
#include <set>

#include "api/client_impl.h"
#include "base/random.h"
#include "net/curl_transport.h"

namespace zelvo::api {

const Err ErrNoTokens = Err::New("api: geen bron voor tokens");

namespace {

// Config refuses a server with another chunk size. The largest sealed chunk PutBlock takes,
// 4,194,320 bytes, is this plus 16.
constexpr int64_t kChunkSize = 4'194'304;

// Ids enter a path only through seg, here and in filePath; a new operation should build its paths
// from these two.
std::string boxPath(std::string_view boxID) { return "/boxes/" + seg(boxID); }
std::string filePath(std::string_view boxID, std::string_view fileID) {
  return boxPath(boxID) + "/files/" + seg(fileID);
}

// Without a body the call carries neither JSON nor raw bytes, which is how CompleteFile and Revoke
// use it.
call post(std::string path, std::optional<json::Ordered> body = std::nullopt) {
  return call{.method = "POST", .path = std::move(path), .body = std::move(body)};
}

}  // namespace

// The address is checked before the token source, so a bad address is reported even when both are
// missing. Whether the origin is http is fixed here for the client's lifetime, because it decides
// whether storage URLs may be plain http.
Result<std::shared_ptr<Client>> New(std::string_view server, TokenSource tokens, std::shared_ptr<net::Transport> hc,
                                    std::string userAgent) {
  auto origin = Origin(server);
  if (!origin) return Fail(origin.error());
  auto parsed = net::ParseURL(*origin);
  if (!parsed) return Fail(ErrBadAddress);
  if (!tokens) return Fail(ErrNoTokens);
  if (!hc) hc = net::DefaultTransport();
  return std::make_shared<client>(*origin, parsed->scheme == "http", std::move(tokens), std::move(hc),
                                  std::move(userAgent));
}

// Needs no token, since the answer itself holds the sign-in settings.
Result<api::Config> client::Config(const Context& ctx) {
  auto cfg = getJSON<api::Config>(ctx, call{.path = "/config", .noAuth = true});
  if (!cfg) return cfg;
  // A field the service left out is still empty or 0 here, so it is refused just like a wrong
  // value. getJSON has already turned non-2xx answers into errors; the 200 marks an answer that
  // arrived but cannot be used.
  if ((cfg->AuthMode != "entra" && cfg->AuthMode != "dev") || cfg->ChunkSize != kChunkSize) {
    return Fail(badResponse(200));
  }
  return cfg;
}

Result<api::Me> client::Me(const Context& ctx) {
  auto me = getJSON<api::Me>(ctx, call{.path = "/me"});
  if (me && me->Email.empty()) return Fail(badResponse(200));
  return me;
}

Result<std::vector<api::Box>> client::ListBoxes(const Context& ctx) {
  return getJSON<std::vector<api::Box>>(ctx, call{.path = "/boxes"});
}

// Shared by the operations that answer with one box. A missing id decodes as an empty string and
// fails the UUID test, so callers can rely on the ID of the box they get.
Result<api::Box> client::box(const Context& ctx, const call& c) const {
  auto b = getJSON<api::Box>(ctx, c);
  if (b && !IsLowerUUID(b->ID)) return Fail(badResponse(200));
  return b;
}

Result<api::Box> client::Box(const Context& ctx, std::string_view boxID) {
  return box(ctx, call{.path = boxPath(boxID)});
}

Result<api::Box> client::CreateBox(const Context& ctx, std::string_view boxID, std::string_view recipientEmail,
                                   const Time& expiresAt) {
  json::Ordered body = json::Ordered::object();
  body["id"] = std::string(boxID);
  body["recipientEmail"] = std::string(recipientEmail);
  // Going through Unix seconds drops the fraction and the offset: 12:00:00.7 at +02:00 goes out as
  // 10:00:00Z.
  body["expiresAt"] = Time::FromUnix(expiresAt.Unix()).Format();  // UTC, whole seconds, "Z"
  return box(ctx, post("/boxes", std::move(body)));
}

Err client::DeleteBox(const Context& ctx, std::string_view boxID) {
  return none(ctx, call{.method = "DELETE", .path = boxPath(boxID)});
}

// Uses doRequest instead of send, which would turn the 404 into an error before it could be looked
// at. The limit depends on the status, so an error body is kept only as far as errorFrom reads it.
Result<SealedManifest> client::Manifest(const Context& ctx, std::string_view boxID) {
  // No status test: a 404 is an answer here, and only 200 carries a manifest.
  auto r = doRequest(ctx, call{.path = boxPath(boxID) + "/manifest", .accept = "application/octet-stream"},
                     [](int status) { return status == 200 ? kManifestBody : kErrorBody; });
  if (!r) return Fail(r.error());
  if (r->status == 404) {
    Err e = errorFrom(*r);
    // rec points into the record that e carries, so e must outlive it.
    const Error* rec = AsError(e);
    // A 404 means "no manifest yet" when the code is not_found or when the body gave no code,
    // which errorFrom records as "http_404". A 404 with another code stays an error.
    if (rec->Kind() == ServiceCode::NotFound || rec->Code == "http_404") return SealedManifest{};
    return Fail(e);
  }
  if (r->status != 200) return Fail(errorFrom(*r));
  // The version is what a caller hands back to PutManifest as baseVersion, so a manifest without a
  // readable one is refused.
  auto version = parseETag(r->headers.Value("ETag"));
  if (!version) return Fail(badResponse(200));
  // The limit is one byte above 1 MiB: 1,048,576 bytes pass, while 1,048,577 kept bytes mean the
  // body was too long and may be cut off.
  if (r->body.size() >= kManifestBody) return Fail(badResponse(200));
  return SealedManifest{.Bytes = std::move(r->body), .Version = *version, .Found = true};
}

Result<int64_t> client::PutManifest(const Context& ctx, std::string_view boxID, std::span<const uint8_t> sealed,
                                    int64_t baseVersion) {
  call c{.method = "PUT", .path = boxPath(boxID) + "/manifest", .raw = sealed};
  // The precondition makes the service detect a concurrent writer. "*" stores only if no manifest
  // exists yet; baseVersion 7 sends If-Match "7" and stores only over version 7.
  if (baseVersion <= 0) {
    c.extra.Set("If-None-Match", "*");
  } else {
    c.extra.Set("If-Match", "\"" + std::to_string(baseVersion) + "\"");
  }
  auto answer = getJSON<versionAnswer>(ctx, c);
  if (!answer) return Fail(answer.error());
  // A version of 0 must not reach the caller: as the next baseVersion it would ask for a new
  // manifest instead of a replacement.
  if (answer->version <= 0) return Fail(badResponse(200));
  return answer->version;
}

// Checks a fresh ticket against the number of chunks that was registered, and resets the upload
// record in blocks mode, so it changes t.
Err client::checkTicket(Ticket& t, int64_t chunks) const {
  Upload& u = t.Upload;
  if (u.Mode == UploadMode::Blocks) {
    // Whatever else came under "upload" means nothing in blocks mode.
    u = Upload{.Mode = UploadMode::Blocks};
    if (!t.URLTemplate.empty()) return validTemplate(t.URLTemplate) ? Err{} : badResponse(200);
    // No template means nothing left to upload; a service that says so
    // while it lacks chunks would have the job end as done with the file
    // never stored.
    std::set<int64_t> held;
    // The set drops repeats and the range test drops strangers: for 3 chunks, a list of 0, 0, 2, 5
    // counts as 2 held, so the ticket is refused.
    for (int64_t i : t.UploadedChunks) {
      if (i >= 0 && i < chunks) held.insert(i);
    }
    if (static_cast<int64_t>(held.size()) < chunks) return badResponse(200);
    return {};
  }
  if (u.Mode != UploadMode::Parts) return badResponse(200);
  // The part count must be the chunks divided by the part size, rounded up: 10 chunks at 4 per
  // part give (10 + 3) / 4 = 3 parts. The tests before it keep the divisor from being zero.
  if (u.BlocksPerPart < 2 || u.BlocksPerPart > 8 || chunks <= 0 ||
      u.Parts != (chunks + u.BlocksPerPart - 1) / u.BlocksPerPart || !t.URLTemplate.empty()) {
    return badResponse(200);
  }
  // The list may be short or empty; PartURLs fetches further addresses.
  for (const auto& p : u.URLs) {
    if (p.Part < 0 || p.Part >= u.Parts || !validPartURL(p.URL)) return badResponse(200);
  }
  return {};
}

Result<Ticket> client::RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                    int64_t chunks, int64_t cipherSize) {
  json::Ordered body = json::Ordered::object();
  body["fileId"] = std::string(fileID);
  body["chunks"] = chunks;
  body["cipherSize"] = cipherSize;
  body["uploadModes"] =
      json::StringList({std::string(UploadModeName(UploadMode::Blocks)), std::string(UploadModeName(UploadMode::Parts))});
  auto t = getJSON<Ticket>(ctx, post(boxPath(boxID) + "/files", std::move(body)));
  if (!t) return t;
  if (Err e = checkTicket(*t, chunks)) return Fail(e);
  return t;
}

Result<api::PartURLs> client::PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                       std::span<const int64_t> parts) {
  // Refused before anything is sent, hence status 0.
  if (parts.empty() || parts.size() > 64) return Fail(MakeError(0, kUploadFailed));
  json::Ordered list = json::Ordered::array();
  for (int64_t p : parts) list.push_back(p);
  json::Ordered body = json::Ordered::object();
  body["parts"] = std::move(list);
  auto got = getJSON<api::PartURLs>(ctx, post(filePath(boxID, fileID) + "/parts", std::move(body)));
  if (!got) return got;
  // Fewer URLs than asked are fine, but not others: after asking for 3 and 4, an answer with only
  // 3 passes and one with 5 fails.
  std::set<int64_t> asked(parts.begin(), parts.end());
  for (const auto& p : got->URLs) {
    if (!asked.contains(p.Part) || !validPartURL(p.URL)) return Fail(badResponse(200));
  }
  return got;
}

Err client::CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) {
  return none(ctx, post(filePath(boxID, fileID) + "/complete"));
}

Err client::DeleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) {
  return none(ctx, call{.method = "DELETE", .path = filePath(boxID, fileID)});
}

Result<api::Box> client::Share(const Context& ctx, std::string_view boxID, int64_t manifestVersion,
                               int64_t fileCount, const std::vector<std::string>& recipients) {
  json::Ordered body = json::Ordered::object();
  body["manifestVersion"] = manifestVersion;
  body["fileCount"] = fileCount;
  body["recipients"] = json::StringList(recipients);
  return box(ctx, post(boxPath(boxID) + "/share", std::move(body)));
}

Result<api::Box> client::Revoke(const Context& ctx, std::string_view boxID) {
  return box(ctx, post(boxPath(boxID) + "/revoke"));
}

}  // namespace zelvo::api
