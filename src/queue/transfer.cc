// The storage side of a run: the job's upload ticket and part URLs, kept
// under the job's ticket lock and renewed before they run out, and the
// puts of blocks and parts with their retries.
#include <algorithm>

#include "api/error.h"
#include "kistcrypto/kistcrypto.h"
#include "queue/internal.h"
#include "queue/manager.h"

namespace zelvo::queue {

using namespace std::chrono_literals;

namespace {

constexpr Duration kTicketMargin = 120s;
constexpr int kPartURLAttempts = 4;
constexpr size_t kPartURLBatch = 16;
constexpr int kMaxAuthFailures = 4;
constexpr int kMaxWaits = 5;

Err badResponse() { return api::MakeError(200, api::kBadResponse); }

bool fresh(const api::Ticket& t, const Time& now) {
  return t.Upload.Mode == api::UploadMode::Parts || t.ExpiresAt.IsZero() || t.ExpiresAt.Sub(now) > kTicketMargin;
}

}  // namespace

Result<api::Ticket> Manager::ticketLocked(const Context& ctx, job& j, bool refresh) REQUIRES(j.ticketMu) {
  if (!refresh && j.ticket && fresh(*j.ticket, cfg_.Now())) return *j.ticket;
  api::Ticket t;
  Err err = withRetry(ctx, timing_, [&]() -> Err {
    auto got = cfg_.API->RegisterFile(ctx, j.h.BoxID, j.h.FileID, j.h.Chunks, kistcrypto::CipherSize(j.h.Size));
    if (!got) return got.error();
    t = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  j.ticket = t;
  j.partURLs.clear();
  for (const auto& u : t.Upload.URLs) j.partURLs[u.Part] = partURL{u.URL, t.ExpiresAt};
  return t;
}

Result<api::Ticket> Manager::ticketFor(const Context& ctx, job& j, bool refresh) {
  MutexLock lk(j.ticketMu);
  return ticketLocked(ctx, j, refresh);
}

void Manager::forgetTicket(job& j) {
  MutexLock lk(j.ticketMu);
  j.ticket.reset();
  j.partURLs.clear();
}

void Manager::dropTicket(job& j, std::string_view tmpl) {
  MutexLock lk(j.ticketMu);
  // Another worker may have renewed it already; its new ticket stays.
  if (j.ticket && j.ticket->URLTemplate == tmpl) j.ticket.reset();
}

void Manager::dropPartURL(job& j, int64_t part, std::string_view url) {
  MutexLock lk(j.ticketMu);
  auto it = j.partURLs.find(part);
  if (it != j.partURLs.end() && it->second.url == url) j.partURLs.erase(it);
}

Result<std::optional<std::string>> Manager::partURLFor(const Context& ctx, job& j, int64_t part) {
  MutexLock lk(j.ticketMu);
  for (int attempt = 1; attempt <= kPartURLAttempts; ++attempt) {
    const bool cached = j.ticket.has_value();
    auto t = ticketLocked(ctx, j, false);
    if (!t) return Fail(t.error());
    if (t->Upload.Mode != api::UploadMode::Parts) return Fail(badResponse());
    // A ticket registered just now tells what the service holds.
    if (!cached && partPresent(*t, j.h.Chunks, part)) return std::optional<std::string>();

    const Time now = cfg_.Now();
    auto it = j.partURLs.find(part);
    if (it != j.partURLs.end() && usable(it->second, now)) return std::optional<std::string>(it->second.url);

    // Ask ahead for the following parts that will need a URL too.
    std::vector<int64_t> ask{part};
    for (int64_t p = part + 1; p < t->Upload.Parts && ask.size() < kPartURLBatch; ++p) {
      auto c = j.partURLs.find(p);
      if (c == j.partURLs.end() || !usable(c->second, now)) ask.push_back(p);
    }
    api::PartURLs got;
    Err err = withRetry(ctx, timing_, [&]() -> Err {
      auto r = cfg_.API->PartURLs(ctx, j.h.BoxID, j.h.FileID, ask);
      if (!r) return r.error();
      got = std::move(*r);
      return {};
    });
    if (err) {
      const api::Error* e = api::AsError(err);
      if (e && e->Kind() == api::ServiceCode::UploadClosed) {
        j.ticket.reset();
        j.partURLs.clear();
        continue;
      }
      return Fail(err);
    }
    for (const auto& u : got.URLs) j.partURLs[u.Part] = partURL{u.URL, got.ExpiresAt};
    it = j.partURLs.find(part);
    if (it != j.partURLs.end() && !it->second.url.empty()) return std::optional<std::string>(it->second.url);
  }
  return Fail(badResponse());
}

Err Manager::put(const Context& ctx, job& j, int64_t index, std::span<const uint8_t> sealed) {
  int authFailures = 0, waits = 0;
  for (;;) {
    if (Err c = ctx.Error()) return c;  // a stopped run sends nothing more
    auto t = ticketFor(ctx, j, false);
    if (!t) return t.error();
    if (t->URLTemplate.empty()) return {};  // the service needs nothing more
    Err err = cfg_.API->PutBlock(ctx, t->URLTemplate, index, sealed);
    if (!err) return {};
    const api::Error* e = api::AsError(err);
    if (!e) return err;
    if (e->Status == 401 || e->Status == 403) {
      // The storage credential is refused: a new registration brings a
      // fresh one, but only so often.
      if (++authFailures >= kMaxAuthFailures) return err;
      dropTicket(j, t->URLTemplate);
      continue;
    }
    if (!e->Transient() || waits >= kMaxWaits) return err;
    ++waits;
    if (Err c = sleep(ctx, timing_, waits, e->RetryAfter)) return c;
  }
}

Err Manager::putPart(const Context& ctx, job& j, int64_t part, std::span<const std::span<const uint8_t>> body) {
  int sinceTicket = 0, attempts = 0;
  for (;;) {
    if (Err c = ctx.Error()) return c;
    auto url = partURLFor(ctx, j, part);
    if (!url) return url.error();
    if (!*url) return {};  // the service holds the part already
    Err err = cfg_.API->PutPart(ctx, **url, body);
    if (!err) return {};
    const api::Error* e = api::AsError(err);
    if (!e || attempts >= kMaxWaits) return err;
    dropPartURL(j, part, **url);
    ++sinceTicket;
    if (e->Status == 404 || sinceTicket >= 2) {
      auto t = ticketFor(ctx, j, /*refresh=*/true);
      if (!t) return t.error();
      if (partPresent(*t, j.h.Chunks, part)) return {};
      sinceTicket = 0;
    }
    ++attempts;
    if (!e->Transient()) continue;  // a new URL may well work at once
    if (Err c = sleep(ctx, timing_, attempts, e->RetryAfter)) return c;
  }
}

}  // namespace zelvo::queue
