#include "devserver/cli.h"

#include <array>

#include "base/files.h"
#include "base/random.h"
#include "devserver/faults.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {
const Err ErrUsage = Err::New("devserver: onjuist gebruik (zie --help)");

Err usage(const std::string& why) { return Wrap(why, ErrUsage); }

// What the arguments give besides the options themselves, checked once
// all of them are read.
struct parsing {
  Cli cli;
  std::string faultsFile;
  std::vector<std::string> ruleTexts;
  std::optional<int64_t> seed;
  bool quiet = false;
  bool entraGiven = false;
  bool azureGiven = false;
  bool s3Given = false;
  std::string keyFile;

  Options& o() { return cli.options; }
};

// A flag's value as given.
struct value {
  const std::string& flag;
  const std::string& text;

  Err count(int64_t& out) const {
    auto n = ParseCount(text);
    if (!n) return usage(flag + " vraagt een geheel getal");
    out = *n;
    return {};
  }
};

using setter = Err (*)(parsing&, const value&);

// One flag: its names, what it takes (empty for a switch), its help (a
// new line for each further line of it) and what it sets. The list is the
// order of the help text.
struct flag {
  std::string_view names;
  std::string_view arg;
  std::string_view help;
  setter set;
};

constexpr auto kFlags = std::to_array<flag>({
    {"--data", "DIR", "folder for boxes, manifests and uploads (made if missing)",
     [](parsing& p, const value& v) -> Err {
       p.o().dataDir = v.text;
       return {};
     }},
    {"--addr", "HOST:PORT",
     "where to listen (default 127.0.0.1:8787); HOST must be\n"
     "127.x.x.x, [::1] or localhost; PORT 0 picks a free port",
     [](parsing& p, const value& v) { return ParseAddr(v.text, p.o().host, p.o().port); }},
    {"--mode", "blocks|parts", "how new files are uploaded (default blocks)",
     [](parsing& p, const value& v) -> Err {
       p.o().upload.mode = v.text;
       return {};
     }},
    {"--blocks-per-part", "N", "chunks per part in parts mode, 2 to 8 (default 4)",
     [](parsing& p, const value& v) { return v.count(p.o().upload.blocksPerPart); }},
    {"--ticket-ttl", "SECONDS", "how long upload credentials last (default 900)",
     [](parsing& p, const value& v) {
       int64_t s = 0;
       Err err = v.count(s);
       p.o().upload.ticketTTL = std::chrono::seconds(s);
       return err;
     }},
    {"--max-file-bytes", "N", "largest file in bytes; 0 for no limit (default 0)",
     [](parsing& p, const value& v) { return v.count(p.o().limits.maxFileBytes); }},
    {"--max-box-bytes", "N", "largest box in bytes; 0 for no limit (default 0)",
     [](parsing& p, const value& v) { return v.count(p.o().limits.maxBoxBytes); }},
    {"--max-expiry-days", "N", "furthest expiry in days; 0 for no limit (default 30)",
     [](parsing& p, const value& v) { return v.count(p.o().limits.maxExpiryDays); }},
    {"--faults", "FILE", "switch on the faults of a JSON fault document",
     [](parsing& p, const value& v) -> Err {
       p.faultsFile = v.text;
       return {};
     }},
    {"--fault", "RULE",
     "switch on one fault, e.g.\n"
     "route=storage.block,status=503,rate=0.2,retryAfter=1\n"
     "(may be repeated; added after those of --faults)",
     [](parsing& p, const value& v) -> Err {
       p.ruleTexts.push_back(v.text);
       return {};
     }},
    {"--seed", "N", "seed for the share of requests faults hit (default 1)",
     [](parsing& p, const value& v) {
       int64_t s = 0;
       Err err = v.count(s);
       p.seed = s;
       return err;
     }},
    {"--auth", "dev|entra", "the sign-in mode (default dev)",
     [](parsing& p, const value& v) -> Err {
       p.o().authMode = v.text;
       return {};
     }},
    {"--entra-client-id", "ID", "entra: the application's client id (a UUID)",
     [](parsing& p, const value& v) -> Err {
       p.o().entra.clientId = v.text;
       p.entraGiven = true;
       return {};
     }},
    {"--entra-authority", "URL", "entra: https://login.microsoftonline.com/<tenant>",
     [](parsing& p, const value& v) -> Err {
       p.o().entra.authority = v.text;
       p.entraGiven = true;
       return {};
     }},
    {"--entra-api-scope", "SCOPE", "entra: the API scope, api://<client id>/<name>",
     [](parsing& p, const value& v) -> Err {
       p.o().entra.apiScope = v.text;
       p.entraGiven = true;
       return {};
     }},
    {"--entra-token-key", "FILE",
     "entra: the file whose bytes (at least 32) are the\n"
     "key access tokens are signed with",
     [](parsing& p, const value& v) -> Err {
       p.keyFile = v.text;
       p.entraGiven = true;
       return {};
     }},
    {"--storage", "disk|azure|s3", "where uploaded pieces are kept (default disk: in --data)",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.backend = v.text;
       return {};
     }},
    {"--azure-account", "NAME", "azure: the storage account",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.azure.account = v.text;
       p.azureGiven = true;
       return {};
     }},
    {"--azure-key-file", "FILE",
     "azure: the file holding the account key (base64); only\n"
     "its owner may read it (chmod 600)",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.azure.keyFile = v.text;
       p.azureGiven = true;
       return {};
     }},
    {"--azure-container", "NAME",
     "azure: the container (made if missing); blobs are\n"
     "named <box id>/<file id>",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.azure.container = v.text;
       p.azureGiven = true;
       return {};
     }},
    {"--azure-endpoint", "URL",
     "azure: the Blob service, https://<account>.blob.core.windows.net\n"
     "or, for the emulator, http://127.0.0.1:10000/<account>",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.azure.endpoint = v.text;
       p.azureGiven = true;
       return {};
     }},
    {"--s3-endpoint", "URL",
     "s3: the store's origin, http(s)://host[:port]; part\n"
     "URLs are presigned for it, so plain http only when\n"
     "this is http",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.s3.endpoint = v.text;
       p.s3Given = true;
       return {};
     }},
    {"--s3-region", "REGION", "s3: the region requests are signed for",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.s3.region = v.text;
       p.s3Given = true;
       return {};
     }},
    {"--s3-bucket", "NAME", "s3: the bucket; one object \"<box id>/<file id>\" per file",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.s3.bucket = v.text;
       p.s3Given = true;
       return {};
     }},
    {"--s3-access-key-file", "F", "s3: the file with the access key id",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.s3.accessKeyFile = v.text;
       p.s3Given = true;
       return {};
     }},
    {"--s3-secret-key-file", "F",
     "s3: the file with the secret key; both files readable\n"
     "by their owner only (chmod 600), or the start fails",
     [](parsing& p, const value& v) -> Err {
       p.o().storage.s3.secretKeyFile = v.text;
       p.s3Given = true;
       return {};
     }},
    {"--no-sync", "",
     "answer once data is in the system's page cache instead\n"
     "of on the disk: what was answered survives a kill of\n"
     "the service, not a crash of the system (for\n"
     "benchmarks against sinks that do not sync either)",
     [](parsing& p, const value&) -> Err {
       p.o().sync = false;
       return {};
     }},
    {"--quiet", "", "no log line per request on standard error",
     [](parsing& p, const value&) -> Err {
       p.quiet = true;
       return {};
     }},
    {"-h, --help", "", "this text",
     [](parsing& p, const value&) -> Err {
       p.cli.help = true;
       return {};
     }},
});

const flag* find(std::string_view name) {
  for (const flag& f : kFlags) {
    std::string_view names = f.names;
    while (!names.empty()) {
      size_t comma = names.find(", ");
      if (names.substr(0, comma) == name) return &f;
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
    }
  }
  return nullptr;
}

// "  --name ARG" padded to the column the help starts in, then the help;
// its further lines start in that column.
std::string flagLines() {
  constexpr size_t kColumn = 26;
  std::string out;
  for (const flag& f : kFlags) {
    std::string left = "  " + std::string(f.names);
    if (!f.arg.empty()) left += " " + std::string(f.arg);
    left.resize(std::max(left.size() + 1, kColumn), ' ');
    std::string_view help = f.help;
    for (bool first = true; !help.empty(); first = false) {
      size_t nl = help.find('\n');
      out += first ? left : std::string(kColumn, ' ');
      out += help.substr(0, nl);
      out += '\n';
      help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
  }
  return out;
}

// --- The checks once every argument is read, in this order.

// The store's own flags, and what it can serve.
Err checkStorage(parsing& p) {
  Options& o = p.o();
  if (o.storage.backend == "s3") {
    // Before the general check, so that the store's own rule is the one named.
    if (Err e = CheckS3Upload(o.upload)) return usage(e.Text());
    const auto& s3 = o.storage.s3;
    if (s3.endpoint.empty() || s3.region.empty() || s3.bucket.empty() || s3.accessKeyFile.empty() ||
        s3.secretKeyFile.empty()) {
      return usage("--storage s3 vraagt --s3-endpoint, --s3-region, --s3-bucket, --s3-access-key-file en "
                   "--s3-secret-key-file");
    }
  } else if (p.s3Given) {
    return usage("de --s3-opties horen bij --storage s3");
  }
  return {};
}

// The sign-in mode, with the key of the "entra" tokens read.
Err checkAuth(parsing& p) {
  Options& o = p.o();
  if (o.authMode == "entra") {
    if (p.keyFile.empty()) return usage("--auth entra vraagt --entra-token-key");
    auto key = fs::ReadFile(p.keyFile);
    if (!key) return Wrap("sleutel voor toegangstokens lezen", key.error());
    o.entra.tokenKey = std::move(*key);
    Wipe(*key);
    if (Err e = CheckEntraSettings(o.entra)) return usage(e.Text());
  } else if (o.authMode != "dev") {
    return usage("--auth moet dev of entra zijn");
  } else if (p.entraGiven) {
    return usage("de --entra-opties horen bij --auth entra");
  }
  return {};
}

// Azure's flags and its one mode, and a known store.
Err checkStore(parsing& p) {
  Options& o = p.o();
  if (o.storage.backend == "azure") {
    const AzureSettings& az = o.storage.azure;
    if (az.account.empty() || az.keyFile.empty() || az.container.empty() || az.endpoint.empty()) {
      return usage("--storage azure vraagt --azure-account, --azure-key-file, --azure-container en --azure-endpoint");
    }
    if (o.upload.mode != "blocks") return usage("--storage azure neemt alleen --mode blocks");
  } else if (o.storage.backend != "disk" && o.storage.backend != "s3") {
    return usage("--storage moet disk, azure of s3 zijn");
  } else if (p.azureGiven) {
    return usage("de --azure-opties horen bij --storage azure");
  }
  return {};
}

// The fault document of --faults, --fault and --seed, tried once so that
// a mistake in a rule is a usage error found before anything starts.
Err loadFaults(parsing& p) {
  if (p.faultsFile.empty() && p.ruleTexts.empty() && !p.seed) return {};
  json::Value doc = json::Value::object();
  if (!p.faultsFile.empty()) {
    auto text = fs::ReadFile(p.faultsFile);
    if (!text) return Wrap("storingen lezen", text.error());
    auto v = json::Parse(*text);
    if (!v || !v->is_object()) return usage(p.faultsFile + " is geen JSON-object");
    doc = std::move(*v);
  }
  if (!doc.contains("faults")) doc["faults"] = json::Value::array();
  if (!doc["faults"].is_array()) return usage("\"faults\" moet een lijst zijn");
  for (const auto& s : p.ruleTexts) {
    auto rule = ParseFaultRule(s);
    if (!rule) return rule.error();
    doc["faults"].push_back(std::move(*rule));
  }
  if (p.seed) doc["seed"] = *p.seed;
  Faults probe;
  if (Err e = probe.Set(doc, 0)) return usage(e.Text());
  p.o().faults = std::move(doc);
  return {};
}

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

)" + flagLines() + "\n" + R"(Fault fields: route (config, me, boxes.list, boxes.create, boxes.get,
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
  parsing p;
  p.o().host = "127.0.0.1";
  p.o().port = 8787;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const flag* f = find(a);
    if (f && f->arg.empty()) {
      if (Err err = f->set(p, value{a, a})) return Fail(err);
      if (p.cli.help) return p.cli;
      continue;
    }
    if (i + 1 >= args.size()) return Fail(usage(a.starts_with("--") ? a + " mist een waarde" : "onbekend argument " + a));
    const std::string& v = args[++i];
    if (!f) return Fail(usage("onbekend argument " + a));
    if (Err err = f->set(p, value{a, v})) return Fail(err);
  }
  if (p.o().dataDir.empty()) return Fail(usage("--data is verplicht"));
  if (Err e = checkStorage(p)) return Fail(e);
  if (Err e = CheckSettings(p.o().upload)) return Fail(usage(e.Text()));
  if (Err e = checkAuth(p)) return Fail(e);
  if (Err e = checkStore(p)) return Fail(e);
  if (Err e = loadFaults(p)) return Fail(e);
  p.o().logger = p.quiet ? log::Logger::Discard() : log::Logger::Stderr();
  return p.cli;
}

}  // namespace zelvo::devserver
