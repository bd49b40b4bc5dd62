#include "graph/drive.h"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <utility>

#include "base/random.h"
#include "kistcrypto/kistcrypto.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace zelvo::graph {

const Err ErrInvalidItemID = Err::New("graph: ongeldig drive- of item-id");
const Err ErrChanged = Err::New("graph: het bestand is in SharePoint gewijzigd");
const Err ErrRangeIgnored = Err::New("graph: de opslag negeert het Range-verzoek");

namespace {

bool validItemID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool retryable(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s[0] == '-') return std::nullopt;
  return v;
}

std::string tagOf(const std::string& cTag, const std::string& eTag, const std::string& modified) {
  if (!cTag.empty()) return "c:" + cTag;
  if (!eTag.empty()) return "e:" + eTag;
  return "m:" + modified;
}

// An item from the members of a Graph answer; nullopt for a file whose
// size or name is unusable. Whatever is neither a file nor a folder counts
// as a folder: nothing the reader can read.
std::optional<Item> itemFrom(const json::Value& m) {
  Item it;
  it.Name = text(m, "name");
  if (const auto* folder = json::FindMember(m, "folder"); folder && folder->is_object()) {
    it.IsFolder = true;
    return it;
  }
  const auto* file = json::FindMember(m, "file");
  if (!file || !file->is_object()) {
    it.IsFolder = true;
    return it;
  }
  const auto* size = json::FindMember(m, "size");
  int64_t n = 0;
  if (!size || json::DecodeInt(*size, n) || n < 0 || n > kistcrypto::MaxFileSize || it.Name.empty()) {
    return std::nullopt;
  }
  it.Size = n;
  it.Type = text(*file, "mimeType");
  std::string modified = text(m, "lastModifiedDateTime");
  if (auto t = Time::Parse(modified)) it.Modified = *t;
  it.Tag = tagOf(text(m, "cTag"), text(m, "eTag"), modified);
  return it;
}

// Whether a 206 answer's Content-Range agrees with the range asked for and
// the expected size. An absent or unrecognised header passes: the length
// checks still apply.
bool rangeOK(const net::Headers& h, int64_t o, int64_t n, int64_t size) {
  auto v = h.Get("Content-Range");
  if (!v) return true;
  static const std::regex re(R"(^bytes (\d{1,18})-(\d{1,18})/(\d{1,18}|\*)$)");
  std::smatch m;
  if (!std::regex_match(*v, m, re)) return true;
  auto first = decimal(m[1].str()), last = decimal(m[2].str());
  if (!first || !last || *first != o || *last + 1 != o + n) return false;
  if (m[3].str() == "*") return true;
  auto total = decimal(m[3].str());
  return total && *total == size;
}

// A counting semaphore whose wait ends with the context.
class slotPool {
 public:
  explicit slotPool(int n) : free_(n) {}
  Err acquire(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.Wait(cv_, lk, [&] { return free_ > 0; })) return ctx.Error();
    --free_;
    return {};
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;  // guarded by mu_
};

// One cached download address. The address is itself the authorisation,
// so copies are wiped when dropped.
struct downloadURL {
  std::string value;
  Time fetched;

  downloadURL() = default;
  downloadURL(std::string v, Time t) : value(std::move(v)), fetched(t) {}
  downloadURL(const downloadURL&) = default;
  downloadURL& operator=(const downloadURL& o) {
    if (this != &o) {
      Wipe(value);
      value = o.value;
      fetched = o.fetched;
    }
    return *this;
  }
  ~downloadURL() { Wipe(value); }
};

class drive final : public Drive {
 public:
  drive(TokenFunc tokens, std::shared_ptr<net::Transport> hc, tuning t, std::function<Time()> clock, int slots)
      : tokens_(std::move(tokens)), hc_(std::move(hc)), tune_(t), clock_(std::move(clock)), slots_(slots) {}

  Result<graph::Item> Item(const Context& ctx, std::string_view driveID, std::string_view itemID) override {
    auto a = getItem(ctx, driveID, itemID, "?$select=id,name,size,file,folder,eTag,cTag,lastModifiedDateTime");
    if (!a) return Fail(a.error());
    auto members = readJSON(a->resp);
    std::optional<graph::Item> it;
    if (members) it = itemFrom(*members);
    if (!it) return Fail(MakeError(Kind::Invalid, 200));
    return *it;
  }

  Err ReadAt(const Context& ctx, std::string_view driveID, std::string_view itemID, const graph::Item& expected,
             std::span<uint8_t> buf, int64_t offset) override {
    const auto n = static_cast<int64_t>(buf.size());
    const int64_t o = offset;
    if (o < 0 || n > expected.Size || o > expected.Size - n) return ErrChanged;
    if (n == 0) return {};
    const std::string key = std::string(driveID) + '\0' + std::string(itemID);
    const std::string range = "bytes=" + std::to_string(o) + "-" + std::to_string(o + n - 1);
    bool refused = false;  // one refusal of an address is met by looking it up again
    int tries = 0;
    for (;;) {
      auto u = url(ctx, key, driveID, itemID, expected);
      if (!u) return u.error();
      // One byte more than asked for shows a file that grew.
      auto r = fetchPlain(ctx, *hc_, u->value, range, static_cast<size_t>(n) + 1);
      if (!r) {
        if (KindOf(r.error()) != Kind::Unavailable) return r.error();
      } else {
        const int status = r->status;
        bool accepted = false;
        if (status == 206) {
          if (!rangeOK(r->headers, o, n, expected.Size)) return ErrChanged;
          accepted = true;
        } else if (status == 200) {
          // The whole file is a fine answer only to a request for the whole file.
          if (o != 0 || n != expected.Size) return ErrRangeIgnored;
          accepted = true;
        } else if (status == 416) {
          return ErrChanged;
        } else if (status == 401 || status == 403 || status == 404) {
          if (refused) return MakeError(Kind::NotFound, status);
          refused = true;
          forget(key, *u);
          continue;
        } else if (!retryable(status)) {
          return MakeError(Kind::Invalid, status);
        }
        if (accepted) {
          if (auto length = r->headers.Get("Content-Length")) {
            if (decimal(*length) != n) return ErrChanged;
          }
          if (r->truncated || static_cast<int64_t>(r->body.size()) > n) return ErrChanged;
          if (static_cast<int64_t>(r->body.size()) == n) {
            std::memcpy(buf.data(), r->body.data(), buf.size());
            return {};
          }
          if (ctx.Done()) return ctx.Error();
          // A short body: the retry step.
        }
      }
      ++tries;
      const int lastStatus = r ? r->status : 0;
      Duration delay = tune_.wait(r ? &*r : nullptr, tries);
      if (tries >= tune_.attempts) return MakeError(Kind::Unavailable, lastStatus);
      if (Err err = sleep(ctx, delay)) return err;
    }
  }

  void setRejected(std::function<void(const std::string&)> report) {
    std::lock_guard lk(mu_);
    rejected_ = std::move(report);
  }

 private:
  // A metadata request: at most `slots` of them at once, held through the
  // waits between tries. The first 401 is reported and tried again at once;
  // an answer that is not 200 in the end is its status's error.
  Result<Answer> getItem(const Context& ctx, std::string_view driveID, std::string_view itemID,
                         std::string_view suffix) {
    if (!validItemID(driveID) || !validItemID(itemID)) return Fail(ErrInvalidItemID);
    const std::string address = std::string(kGraphBase) + "/v1.0/drives/" + net::Escape(driveID) + "/items/" +
                                net::Escape(itemID) + std::string(suffix);
    if (Err err = slots_.acquire(ctx)) return Fail(err);
    struct slotGuard {
      slotPool& p;
      ~slotGuard() { p.release(); }
    } guard{slots_};

    bool reported = false;
    int lastStatus = 0;
    for (int attempt = 1; attempt <= tune_.attempts || attempt == 1;) {
      auto a = call(ctx, *hc_, tokens_, "GET", address);
      Duration delay;
      if (!a) {
        if (KindOf(a.error()) != Kind::Unavailable) return a;
        lastStatus = 0;
        delay = tune_.wait(nullptr, attempt);
      } else if (a->resp.status == 401 && !reported) {
        reported = true;
        discard(&a->resp);
        report(a->token);
        continue;  // does not count as a try
      } else if (retryable(a->resp.status)) {
        lastStatus = a->resp.status;
        delay = tune_.wait(&a->resp, attempt);
        discard(&a->resp);
      } else if (a->resp.status != 200) {
        discard(&a->resp);
        return Fail(StatusError(a->resp.status));
      } else {
        return a;
      }
      if (attempt < tune_.attempts) {
        if (Err err = sleep(ctx, delay)) return Fail(err);
      }
      ++attempt;
    }
    return Fail(MakeError(Kind::Unavailable, lastStatus));
  }

  void report(const std::string& token) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lk(mu_);
      f = rejected_;
    }
    if (f) f(token);
  }

  // A fresh download address for a file that must still match `expected`.
  Result<downloadURL> lookup(const Context& ctx, std::string_view driveID, std::string_view itemID,
                             const graph::Item& expected) {
    auto a = getItem(ctx, driveID, itemID, "");
    if (!a) return Fail(a.error());
    auto members = readJSON(a->resp);
    if (!members) return Fail(MakeError(Kind::Unavailable, 200));
    auto it = itemFrom(*members);
    if (!it || it->IsFolder) return Fail(MakeError(Kind::NotFound, 200));
    if (it->Size != expected.Size || it->Tag != expected.Tag) return Fail(ErrChanged);
    downloadURL u(text(*members, "@microsoft.graph.downloadUrl"), clock_());
    if (!isDownloadURL(u.value)) return Fail(MakeError(Kind::Invalid, 200));
    return u;
  }

  // The cached address while it is younger than urlMaxAge, else a new one.
  Result<downloadURL> url(const Context& ctx, const std::string& key, std::string_view driveID,
                          std::string_view itemID, const graph::Item& expected) {
    {
      std::lock_guard lk(mu_);
      auto it = urls_.find(key);
      if (it != urls_.end() && clock_().Sub(it->second.fetched) < tune_.urlMaxAge) return it->second;
    }
    auto fresh = lookup(ctx, driveID, itemID, expected);
    if (!fresh) return fresh;
    std::lock_guard lk(mu_);
    urls_[key] = *fresh;
    return fresh;
  }

  // Drops the entry that failed, but not a newer one another read put there.
  void forget(const std::string& key, const downloadURL& failed) {
    std::lock_guard lk(mu_);
    auto it = urls_.find(key);
    if (it != urls_.end() && it->second.value == failed.value && it->second.fetched == failed.fetched) {
      urls_.erase(it);
    }
  }

  const TokenFunc tokens_;
  const std::shared_ptr<net::Transport> hc_;
  const tuning tune_;
  const std::function<Time()> clock_;
  slotPool slots_;
  std::mutex mu_;
  std::map<std::string, downloadURL> urls_;            // guarded by mu_
  std::function<void(const std::string&)> rejected_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Drive> NewDrive(TokenFunc tokens, std::shared_ptr<net::Transport> hc, tuning t,
                                std::function<Time()> clock, int slots) {
  if (!hc) hc = net::DefaultTransport();
  if (!clock) clock = [] { return Time::Now(); };
  if (slots <= 0) slots = 4;
  return std::make_shared<drive>(std::move(tokens), std::move(hc), t, std::move(clock), slots);
}

void OnRejected(Drive& d, std::function<void(const std::string& token)> report) {
  if (auto* impl = dynamic_cast<drive*>(&d)) impl->setRejected(std::move(report));
}

}  // namespace zelvo::graph
