#include "devserver/cli.h"

#include "base/files.h"
#include "base/random.h"
#include "devserver/faults.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {
const Err ErrUsage = Err::New("devserver: onjuist gebruik (zie --help)");

Err usage(const std::string& why) { return Wrap(why, ErrUsage); }
}  // namespace

std::string HelpText() {
  return R"(zelvo-devserver: the development service for Zelvo Desktop.

Serves the service's REST API under /api/v1 in the sign-in mode "dev" (the
bearer token is "dev:" followed by an e-mail address) or "entra" (signed
access tokens, below), with storage endpoints for blocks and parts, keeping
its state in --data so that a restart continues where it stopped. For
development and tests only: it listens on loopback addresses and nowhere
else. At start it prints the origin it answers on as one line on standard
output.

Usage: zelvo-devserver --data DIR [options]

  --data DIR              folder for boxes, manifests and uploads (made if missing)
  --addr HOST:PORT        where to listen (default 127.0.0.1:8787); HOST must be
                          127.x.x.x, [::1] or localhost; PORT 0 picks a free port
  --mode blocks|parts     how new files are uploaded (default blocks)
  --blocks-per-part N     chunks per part in parts mode, 2 to 8 (default 4)
  --ticket-ttl SECONDS    how long upload credentials last (default 900)
  --max-file-bytes N      largest file in bytes; 0 for no limit (default 0)
  --max-box-bytes N       largest box in bytes; 0 for no limit (default 0)
  --max-expiry-days N     furthest expiry in days; 0 for no limit (default 30)
  --faults FILE           switch on the faults of a JSON fault document
  --fault RULE            switch on one fault, e.g.
                          route=storage.block,status=503,rate=0.2,retryAfter=1
                          (may be repeated; added after those of --faults)
  --seed N                seed for the share of requests faults hit (default 1)
  --auth dev|entra        the sign-in mode (default dev)
  --entra-client-id ID    entra: the application's client id (a UUID)
  --entra-authority URL   entra: https://login.microsoftonline.com/<tenant>
  --entra-api-scope SCOPE entra: the API scope, api://<client id>/<name>
  --entra-token-key FILE  entra: the file whose bytes (at least 32) are the
                          key access tokens are signed with
  --storage disk|azure|s3 where uploaded pieces are kept (default disk: in --data)
  --azure-account NAME    azure: the storage account
  --azure-key-file FILE   azure: the file holding the account key (base64); only
                          its owner may read it (chmod 600)
  --azure-container NAME  azure: the container (made if missing); blobs are
                          named <box id>/<file id>
  --azure-endpoint URL    azure: the Blob service, https://<account>.blob.core.windows.net
                          or, for the emulator, http://127.0.0.1:10000/<account>
  --s3-endpoint URL       s3: the store's origin, http(s)://host[:port]; part
                          URLs are presigned for it, so plain http only when
                          this is http
  --s3-region REGION      s3: the region requests are signed for
  --s3-bucket NAME        s3: the bucket; one object "<box id>/<file id>" per file
  --s3-access-key-file F  s3: the file with the access key id
  --s3-secret-key-file F  s3: the file with the secret key; both files readable
                          by their owner only (chmod 600), or the start fails
  --no-sync               answer once data is in the system's page cache instead
                          of on the disk: what was answered survives a kill of
                          the service, not a crash of the system (for
                          benchmarks against sinks that do not sync either)
  --quiet                 no log line per request on standard error
  -h, --help              this text

Fault fields: route (config, me, boxes.list, boxes.create, boxes.get,
boxes.delete, manifest.get, manifest.put, files.register, files.parts,
files.complete, files.delete, share, revoke, storage.block, storage.part,
recipient.page, recipient.code, recipient.session, recipient.manifest,
recipient.chunk, a group such as storage.*, or *), status, code, retryAfter,
rate (0 to 1), times (0: no bound), after (requests let through first), delayMs,
untilRenewed (storage refuses credentials issued before the fault with
status 401 or 403 until the file is registered again) and incomplete
(files.complete loses these chunks first, so it answers "incomplete";
separate several with ":").

In the mode "entra", GET /api/v1/config names the three settings, and the
only bearer tokens taken are base64url(payload) "." base64url(HMAC-SHA-256
(key, payload part)), base64url without padding, where the payload is a JSON
object with the e-mail address in "upn" (or "preferred_username"), "name",
"tid" and "exp" (seconds since 1970, after the service's clock). Anything
else, including the "dev:" bearer, is 401 "unauthorized".

Endpoints for tests, on the same origin:
  GET|POST|DELETE /_dev/faults   read, replace or clear the faults
                                 ({"seed": N, "faults": [{...}, ...]})
  GET|POST /_dev/clock           {"advanceSeconds": N} moves the service's clock
  GET|POST /_dev/settings        {"mode", "blocksPerPart", "ticketTtlSeconds"}
  GET /_dev/codes/<box id>       the box's live one-time code (the recipient's "mail")

The recipient's side: a share link origin + "/d/" + box id + "#k=" + key
opens the service's own page, which asks for a one-time code (written to
the log and to /_dev/codes), then fetches the sealed manifest and chunks
under /api/v1/recipient/<box id> and opens them in the browser.
)";
}

Err ParseAddr(std::string_view addr, std::string& host, int& port) {
  std::string_view h, p;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return usage("--addr moet HOST:PORT zijn");
    }
    h = addr.substr(1, close - 1);
    p = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return usage("--addr moet HOST:PORT zijn");
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
  }
  auto n = ParseCount(p);
  if (!n || *n > 65535) return usage("--addr: ongeldige poort");
  auto lh = LoopbackHost(h);
  if (!lh) return lh.error();
  host = *lh;
  port = static_cast<int>(*n);
  return {};
}

Result<Cli> ParseArgs(const std::vector<std::string>& args) {
  Cli cli;
  Options& o = cli.options;
  o.host = "127.0.0.1";
  o.port = 8787;
  std::string faultsFile;
  std::vector<std::string> ruleTexts;
  std::optional<int64_t> seed;
  bool quiet = false;
  bool entraGiven = false;
  bool azureGiven = false;
  bool s3Given = false;
  std::string keyFile;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      cli.help = true;
      return cli;
    }
    if (a == "--no-sync") {
      o.sync = false;
      continue;
    }
    if (a == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= args.size()) return Fail(usage(a.starts_with("--") ? a + " mist een waarde" : "onbekend argument " + a));
    const std::string& v = args[++i];
    auto count = [&](int64_t& out) -> Err {
      auto n = ParseCount(v);
      if (!n) return usage(a + " vraagt een geheel getal");
      out = *n;
      return {};
    };
    Err err;
    if (a == "--data") {
      o.dataDir = v;
    } else if (a == "--addr") {
      err = ParseAddr(v, o.host, o.port);
    } else if (a == "--mode") {
      o.upload.mode = v;
    } else if (a == "--blocks-per-part") {
      err = count(o.upload.blocksPerPart);
    } else if (a == "--ticket-ttl") {
      int64_t s = 0;
      err = count(s);
      o.upload.ticketTTL = std::chrono::seconds(s);
    } else if (a == "--max-file-bytes") {
      err = count(o.limits.maxFileBytes);
    } else if (a == "--max-box-bytes") {
      err = count(o.limits.maxBoxBytes);
    } else if (a == "--max-expiry-days") {
      err = count(o.limits.maxExpiryDays);
    } else if (a == "--faults") {
      faultsFile = v;
    } else if (a == "--fault") {
      ruleTexts.push_back(v);
    } else if (a == "--auth") {
      o.authMode = v;
    } else if (a == "--entra-client-id") {
      o.entra.clientId = v;
      entraGiven = true;
    } else if (a == "--entra-authority") {
      o.entra.authority = v;
      entraGiven = true;
    } else if (a == "--entra-api-scope") {
      o.entra.apiScope = v;
      entraGiven = true;
    } else if (a == "--entra-token-key") {
      keyFile = v;
      entraGiven = true;
    } else if (a == "--storage") {
      o.storage.backend = v;
    } else if (a == "--azure-account") {
      o.storage.azure.account = v;
      azureGiven = true;
    } else if (a == "--azure-key-file") {
      o.storage.azure.keyFile = v;
      azureGiven = true;
    } else if (a == "--azure-container") {
      o.storage.azure.container = v;
      azureGiven = true;
    } else if (a == "--azure-endpoint") {
      o.storage.azure.endpoint = v;
      azureGiven = true;
    } else if (a == "--s3-endpoint") {
      o.storage.s3.endpoint = v;
      s3Given = true;
    } else if (a == "--s3-region") {
      o.storage.s3.region = v;
      s3Given = true;
    } else if (a == "--s3-bucket") {
      o.storage.s3.bucket = v;
      s3Given = true;
    } else if (a == "--s3-access-key-file") {
      o.storage.s3.accessKeyFile = v;
      s3Given = true;
    } else if (a == "--s3-secret-key-file") {
      o.storage.s3.secretKeyFile = v;
      s3Given = true;
    } else if (a == "--seed") {
      int64_t s = 0;
      err = count(s);
      seed = s;
    } else {
      err = usage("onbekend argument " + a);
    }
    if (err) return Fail(err);
  }
  if (o.dataDir.empty()) return Fail(usage("--data is verplicht"));
  if (o.storage.backend == "s3") {
    // Before the general check, so that the store's own rule is the one named.
    if (Err e = CheckS3Upload(o.upload)) return Fail(usage(e.Text()));
    const auto& s3 = o.storage.s3;
    if (s3.endpoint.empty() || s3.region.empty() || s3.bucket.empty() || s3.accessKeyFile.empty() ||
        s3.secretKeyFile.empty()) {
      return Fail(usage("--storage s3 vraagt --s3-endpoint, --s3-region, --s3-bucket, --s3-access-key-file en "
                        "--s3-secret-key-file"));
    }
  } else if (s3Given) {
    return Fail(usage("de --s3-opties horen bij --storage s3"));
  }
  if (Err e = CheckSettings(o.upload)) return Fail(usage(e.Text()));
  if (o.authMode == "entra") {
    if (keyFile.empty()) return Fail(usage("--auth entra vraagt --entra-token-key"));
    auto key = fs::ReadFile(keyFile);
    if (!key) return Fail(Wrap("sleutel voor toegangstokens lezen", key.error()));
    o.entra.tokenKey = std::move(*key);
    Wipe(*key);
    if (Err e = CheckEntraSettings(o.entra)) return Fail(usage(e.Text()));
  } else if (o.authMode != "dev") {
    return Fail(usage("--auth moet dev of entra zijn"));
  } else if (entraGiven) {
    return Fail(usage("de --entra-opties horen bij --auth entra"));
  }

  if (o.storage.backend == "azure") {
    const AzureSettings& az = o.storage.azure;
    if (az.account.empty() || az.keyFile.empty() || az.container.empty() || az.endpoint.empty()) {
      return Fail(usage("--storage azure vraagt --azure-account, --azure-key-file, --azure-container en --azure-endpoint"));
    }
    if (o.upload.mode != "blocks") return Fail(usage("--storage azure neemt alleen --mode blocks"));
  } else if (o.storage.backend != "disk" && o.storage.backend != "s3") {
    return Fail(usage("--storage moet disk, azure of s3 zijn"));
  } else if (azureGiven) {
    return Fail(usage("de --azure-opties horen bij --storage azure"));
  }

  if (!faultsFile.empty() || !ruleTexts.empty() || seed) {
    json::Value doc = json::Value::object();
    if (!faultsFile.empty()) {
      auto text = fs::ReadFile(faultsFile);
      if (!text) return Fail(Wrap("storingen lezen", text.error()));
      auto v = json::Parse(*text);
      if (!v || !v->is_object()) return Fail(usage(faultsFile + " is geen JSON-object"));
      doc = std::move(*v);
    }
    if (!doc.contains("faults")) doc["faults"] = json::Value::array();
    if (!doc["faults"].is_array()) return Fail(usage("\"faults\" moet een lijst zijn"));
    for (const auto& s : ruleTexts) {
      auto rule = ParseFaultRule(s);
      if (!rule) return Fail(rule.error());
      doc["faults"].push_back(std::move(*rule));
    }
    if (seed) doc["seed"] = *seed;
    Faults probe;  // a mistake in a rule is a usage error, found before anything starts
    if (Err e = probe.Set(doc, 0)) return Fail(usage(e.Text()));
    o.faults = std::move(doc);
  }
  o.logger = quiet ? log::Logger::Discard() : log::Logger::Stderr();
  return cli;
}

}  // namespace zelvo::devserver
