#include "devserver/faults.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "devserver/util.h"

namespace zelvo::devserver {

const std::vector<std::string_view> kRoutes = {
    "config",         "me",           "boxes.list",     "boxes.create",  "boxes.get",
    "boxes.delete",   "manifest.get", "manifest.put",   "files.register", "files.parts",
    "files.complete", "files.delete", "share",          "revoke",        "storage.block",
    "storage.part",   "recipient.page", "recipient.code", "recipient.session", "recipient.manifest",
    "recipient.chunk",
};

namespace {

const Err ErrFault = Err::New("devserver: ongeldige storing");

Err bad(const std::string& why) { return Wrap(why, ErrFault); }

bool matches(std::string_view rule, std::string_view route) {
  if (rule == "*" || rule == route) return true;
  if (rule.size() > 2 && rule.ends_with(".*")) {
    std::string_view group = rule.substr(0, rule.size() - 1);  // keeps the "."
    return route.starts_with(group);
  }
  return false;
}

bool knownRoute(std::string_view rule) {
  return std::any_of(kRoutes.begin(), kRoutes.end(), [&](std::string_view r) { return matches(rule, r); });
}

Stage stageOf(const FaultRule& r) {
  if (r.untilRenewed) return Stage::Storage;
  if (!r.incomplete.empty()) return Stage::Complete;
  return Stage::Request;
}

Err decodeRule(const json::Value& v, FaultRule& r) {
  int64_t status = 0;
  json::Reader rd(v, /*strict=*/true);
  rd.Str("route", r.route)
      .Int("status", status)
      .Str("code", r.code)
      .Any("retryAfter",
           [&](const json::Value& x) -> Err {
             if (x.is_string()) return json::DecodeString(x, r.retryAfter);
             int64_t n = 0;
             if (Err e = json::DecodeInt(x, n)) return e;
             r.retryAfter = std::to_string(n);
             return {};
           })
      .Any("rate",
           [&](const json::Value& x) -> Err {
             if (!x.is_number()) return json::ErrType;
             r.rate = x.get<double>();
             return {};
           })
      .Int("times", r.times)
      .Int("after", r.after)
      .Int("delayMs", r.delayMs)
      .Bool("untilRenewed", r.untilRenewed)
      .IntList("incomplete", r.incomplete);
  if (Err e = rd.Done()) return e;
  r.status = static_cast<int>(status);
  if (r.route.empty() || !knownRoute(r.route)) return bad("onbekende route \"" + r.route + "\"");
  if (status != 0 && (status < 400 || status > 599)) return bad("status moet 400 tot 599 zijn");
  if (!(r.rate >= 0 && r.rate <= 1)) return bad("rate moet 0 tot 1 zijn");
  if (r.times < 0 || r.after < 0) return bad("times en after mogen niet negatief zijn");
  if (r.delayMs < 0 || r.delayMs > 60000) return bad("delayMs moet 0 tot 60000 zijn");
  if (r.untilRenewed) {
    if (r.status != 401 && r.status != 403) return bad("untilRenewed vraagt status 401 of 403");
    if (!r.route.starts_with("storage.")) return bad("untilRenewed geldt alleen voor storage-routes");
  }
  if (!r.incomplete.empty()) {
    if (r.route != "files.complete") return bad("incomplete geldt alleen voor files.complete");
    if (r.status != 0) return bad("incomplete gaat niet samen met status");
  }
  if (r.status == 0 && r.delayMs == 0 && r.incomplete.empty()) return bad("de storing doet niets");
  if (r.status != 0 && r.code.empty()) r.code = DefaultFaultCode(r.status);
  return {};
}

}  // namespace

std::string DefaultFaultCode(int status) {
  switch (status) {
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 408: return "timeout";
    case 429: return "rate_limited";
    default: return status >= 500 ? "unavailable" : "fault";
  }
}

Err Faults::Set(const json::Value& doc, uint64_t serialNow) {
  std::vector<FaultRule> rules;
  int64_t seed = 1;
  json::Reader rd(doc, /*strict=*/true);
  rd.Int("seed", seed).List<FaultRule>("faults", rules, decodeRule);
  if (Err e = rd.Done()) return Wrap("storingen lezen", e);
  for (auto& r : rules) r.serialLimit = serialNow;
  std::lock_guard lk(mu_);
  rules_ = std::move(rules);
  seed_ = static_cast<uint64_t>(seed);
  rng_.seed(seed_);
  return {};
}

void Faults::Clear() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

json::Ordered Faults::Describe() const {
  std::lock_guard lk(mu_);
  json::Ordered out = json::Ordered::object();
  out["seed"] = seed_;
  out["faults"] = json::List(rules_, [](const FaultRule& r) {
    json::Ordered o = json::Ordered::object();
    o["route"] = r.route;
    if (r.status) o["status"] = r.status;
    if (!r.code.empty()) o["code"] = r.code;
    if (!r.retryAfter.empty()) o["retryAfter"] = r.retryAfter;
    o["rate"] = r.rate;
    o["times"] = r.times;
    o["after"] = r.after;
    if (r.delayMs) o["delayMs"] = r.delayMs;
    if (r.untilRenewed) o["untilRenewed"] = true;
    if (!r.incomplete.empty()) o["incomplete"] = json::List(r.incomplete, [](int64_t i) { return json::Ordered(i); });
    o["fired"] = r.fired;
    return o;
  });
  return out;
}

FaultEffect Faults::Take(std::string_view route, Stage stage, uint64_t serial) {
  FaultEffect effect;
  int64_t delayMs = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& r : rules_) {
      if (stageOf(r) != stage || !matches(r.route, route)) continue;
      if (r.untilRenewed && serial >= r.serialLimit) continue;  // a credential issued after the rule
      if (effect.status != 0 && r.status != 0) continue;         // one error answer is enough
      if (r.seen++ < r.after) continue;
      if (r.times > 0 && r.fired >= r.times) continue;
      if (r.rate < 1 && std::uniform_real_distribution<double>(0, 1)(rng_) >= r.rate) continue;
      ++r.fired;
      delayMs += r.delayMs;
      if (r.status != 0) {
        effect.status = r.status;
        effect.code = r.code;
        effect.retryAfter = r.retryAfter;
      }
      effect.forget.insert(effect.forget.end(), r.incomplete.begin(), r.incomplete.end());
    }
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return effect;
}

Result<json::Value> ParseFaultRule(std::string_view text) {
  json::Value o = json::Value::object();
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(bad("\"" + std::string(item) + "\" is geen naam=waarde"));
    std::string key(item.substr(0, eq));
    std::string_view val = item.substr(eq + 1);
    if (key == "route" || key == "code" || key == "retryAfter") {
      o[key] = std::string(val);
    } else if (key == "untilRenewed") {
      if (val != "true" && val != "false") return Fail(bad("untilRenewed moet true of false zijn"));
      o[key] = val == "true";
    } else if (key == "rate") {
      char* end = nullptr;
      std::string s(val);
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0' || !std::isfinite(d)) return Fail(bad("rate is geen getal"));
      o[key] = d;
    } else if (key == "incomplete") {
      json::Value list = json::Value::array();
      while (!val.empty()) {
        size_t colon = val.find(':');
        auto n = ParseCount(val.substr(0, colon));
        if (!n) return Fail(bad("incomplete is geen lijst van getallen"));
        list.push_back(*n);
        val = colon == std::string_view::npos ? std::string_view() : val.substr(colon + 1);
      }
      o[key] = std::move(list);
    } else if (key == "status" || key == "times" || key == "after" || key == "delayMs") {
      auto n = ParseCount(val);
      if (!n) return Fail(bad(key + " is geen getal"));
      o[key] = *n;
    } else {
      return Fail(bad("onbekende naam \"" + key + "\""));
    }
  }
  return o;
}

}  // namespace zelvo::devserver
