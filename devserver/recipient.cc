#include "devserver/recipient.h"

#include <openssl/crypto.h>

#include <array>

#include "base/random.h"
#include "devserver/records.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

// Six decimal digits, uniformly drawn.
Result<std::string> newCode() {
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (Err e = RandomBytes(b)) return Fail(e);
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (v >= 4'294'000'000u) continue;  // the last, incomplete run of a million
    std::string s = std::to_string(v % 1'000'000);
    return std::string(6 - s.size(), '0') + s;
  }
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool RecipientGate::lockedLocked(Access& a, Time now) {
  if (!a.lockedUntil) return false;
  if (now < *a.lockedUntil) return true;
  a.lockedUntil.reset();
  return false;
}

Result<Time> RecipientGate::IssueCode(const std::string& boxId, const std::string& recipient, Time now) {
  auto code = newCode();
  if (!code) return Fail(code.error());
  std::lock_guard lk(mu_);
  Access& a = access_[boxId];
  if (lockedLocked(a, now)) {
    int64_t wait = std::max<int64_t>(1, a.lockedUntil->Unix() - now.Unix());
    return Fail(Err::WithPayload(Refusal{429, "locked", {}, std::to_string(wait)}, "devserver: locked"));
  }
  Wipe(a.code);
  a.code = *code;
  a.codeExpires = now.Add(kCodeTTL);
  // The development service's "mail": the code goes to the log, for the
  // person running it, and to /_dev/codes for tests.
  log_.Info("eenmalige code gemaild", {{"boxId", boxId}, {"to", recipient}, {"code", *code}});
  Wipe(*code);
  return a.codeExpires;
}

CodeCheck RecipientGate::Check(const std::string& boxId, std::string_view code, Time now) {
  CodeCheck out;
  std::lock_guard lk(mu_);
  Access& a = access_[boxId];
  if (lockedLocked(a, now)) {
    out.outcome = CodeCheck::Outcome::Locked;
    out.expiresAt = *a.lockedUntil;
    return out;
  }
  if (a.code.empty()) {
    out.outcome = CodeCheck::Outcome::Missing;
    return out;
  }
  if (!(now < a.codeExpires)) {
    Wipe(a.code);
    a.code.clear();
    out.outcome = CodeCheck::Outcome::Expired;
    return out;
  }
  if (!sameText(a.code, code)) {
    // Wrong guesses count against the box, not the code: asking for a new
    // code does not give a fresh set of tries.
    if (++a.wrong >= kMaxWrongCodes) {
      a.wrong = 0;
      a.lockedUntil = now.Add(kLockout);
      Wipe(a.code);
      a.code.clear();
      log_.Warn("te veel onjuiste codes; pakket tijdelijk op slot", {{"boxId", boxId}});
      out.outcome = CodeCheck::Outcome::Locked;
      out.expiresAt = *a.lockedUntil;
      return out;
    }
    out.outcome = CodeCheck::Outcome::Wrong;
    out.attemptsLeft = kMaxWrongCodes - a.wrong;
    return out;
  }
  // Used once: the code is gone with its first success.
  Wipe(a.code);
  a.code.clear();
  a.wrong = 0;
  auto token = NewToken();
  if (!token) {
    out.outcome = CodeCheck::Outcome::Missing;
    return out;
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now < it->second.expiresAt ? std::next(it) : sessions_.erase(it);
  }
  Session s{boxId, now.Add(kSessionTTL)};
  sessions_[SHA256Hex(*token)] = s;
  out.outcome = CodeCheck::Outcome::Accepted;
  out.token = std::move(*token);
  out.expiresAt = s.expiresAt;
  return out;
}

bool RecipientGate::Allowed(const std::string& boxId, std::string_view token, Time now) {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(SHA256Hex(token));
  if (it == sessions_.end()) return false;
  if (!(now < it->second.expiresAt)) {
    sessions_.erase(it);
    return false;
  }
  return it->second.boxId == boxId;
}

std::optional<RecipientGate::Issued> RecipientGate::LiveCode(const std::string& boxId, Time now) {
  std::lock_guard lk(mu_);
  auto it = access_.find(boxId);
  if (it == access_.end() || it->second.code.empty() || !(now < it->second.codeExpires)) return std::nullopt;
  return Issued{it->second.code, it->second.codeExpires};
}

}  // namespace zelvo::devserver
