#include "devserver/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "base/random.h"
#include "base/strings.h"
#include "devserver/util.h"

namespace zelvo::devserver::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  std::string out(reinterpret_cast<const char*>(md), n);
  Wipe(md, sizeof md);
  return out;
}

std::string trimValue(std::string_view v) {
  // Leading and trailing blanks go, runs of blanks inside become one.
  std::string out;
  bool blank = false;
  for (char c : Trim(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string canonicalQuery(const std::map<std::string, std::string>& q) {
  std::map<std::string, std::string> enc;
  for (const auto& [k, v] : q) enc[URIEncode(k)] = URIEncode(v);
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string signedHeaders(const Request& r) {
  std::string out;
  for (const auto& [k, v] : r.headers) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string scope(const Time& t, std::string_view region, std::string_view service) {
  return AmzDate(t).substr(0, 8) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

}  // namespace

std::string URIEncode(std::string_view s, bool slash) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c == '/' && !slash)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string AmzDate(const Time& t) {
  std::string iso = t.FormatMilliUTC();  // 2013-05-24T00:00:00.000Z
  std::string out;
  for (char c : iso.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

std::string CanonicalRequest(const Request& r) {
  std::string out = r.method + "\n" + r.path + "\n" + canonicalQuery(r.query) + "\n";
  for (const auto& [k, v] : r.headers) out += k + ":" + trimValue(v) + "\n";
  out += "\n" + signedHeaders(r) + "\n" + r.payloadHash;
  return out;
}

std::string StringToSign(const Request& r, const Time& t, std::string_view region, std::string_view service) {
  return std::string(kAlgorithm) + "\n" + AmzDate(t) + "\n" + scope(t, region, service) + "\n" +
         SHA256Hex(CanonicalRequest(r));
}

std::string Signature(const Keys& k, const Request& r, const Time& t, std::string_view region,
                      std::string_view service) {
  std::string secret = "AWS4" + k.secretKey;
  std::string key = hmac(secret, AmzDate(t).substr(0, 8));
  Wipe(secret);
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    std::string next = hmac(key, part);
    Wipe(key);
    key = std::move(next);
  }
  std::string sig = HexEncode(hmac(key, StringToSign(r, t, region, service)));
  Wipe(key);
  return sig;
}

std::string Authorize(const Keys& k, Request& r, const Time& t, std::string_view region) {
  r.headers["x-amz-date"] = AmzDate(t);
  r.headers["x-amz-content-sha256"] = r.payloadHash;
  return std::string(kAlgorithm) + " Credential=" + k.accessKeyId + "/" + scope(t, region, "s3") +
         ", SignedHeaders=" + signedHeaders(r) + ", Signature=" + Signature(k, r, t, region, "s3");
}

std::string Presign(const Keys& k, Request r, const Time& t, int64_t expiresSeconds, std::string_view region) {
  r.payloadHash = std::string(kUnsignedPayload);
  r.query["X-Amz-Algorithm"] = std::string(kAlgorithm);
  r.query["X-Amz-Credential"] = k.accessKeyId + "/" + scope(t, region, "s3");
  r.query["X-Amz-Date"] = AmzDate(t);
  r.query["X-Amz-Expires"] = std::to_string(expiresSeconds);
  r.query["X-Amz-SignedHeaders"] = signedHeaders(r);
  std::string sig = Signature(k, r, t, region, "s3");
  return canonicalQuery(r.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace zelvo::devserver::sigv4
