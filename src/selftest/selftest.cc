/*
 * Runs four separate probes and turns each outcome into a line of a report. A probe returns either
 * a summary or an error, check() flattens both into a Check, and Run collects them, so a failing
 * probe does not stop the ones after it. Only the secret store and engine probes receive the
 * deadline context. Report formats what was collected and reduces it to a single pass or fail
 * value.
 */
#include "selftest/selftest.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/random.h"
#include "base/strings.h"
#include "core/enums.h"
#include "core/error.h"
#include "engine/engine.h"

namespace zelvo::selftest {

namespace {

using Summary = Result<std::string>;

Summary frontend(const TreeFunc& dist) {
  if (!dist) return Fail(Err::New("geen frontend in deze build"));
  auto tree = dist();
  if (!tree) return Fail(tree.error());
  size_t files = 0;
  for (const auto& e : tree->entries) {
    // Folders are skipped, and a count of zero still passes: only an absent function or its error
    // fails this probe.
    if (!e.dir) ++files;
  }
  return std::to_string(files) + " bestanden ingebouwd";
}

Summary secretStore(const Context& ctx, const StoreFunc& newStore) {
  if (!newStore) return Fail(secret::ErrNoSystemStore);
  auto store = newStore();
  if (!store) return Fail(store.error());
  uint8_t id[8];
  if (Err e = RandomBytes(id)) return Fail(e);
  // Eight random bytes become 16 hex digits, so the name is 25 bytes long and practically cannot
  // overwrite an existing item.
  const std::string name = "selftest/" + HexEncode(id);
  // 5000 bytes stays under kMaxValueSize (16384); random content may hold zero bytes, so a store
  // that cuts values there fails the comparison.
  std::string value(5000, '\0');
  if (Err e = RandomBytes(std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()))) return Fail(e);

  if (Err e = (*store)->Set(ctx, name, value)) return Fail(Wrap("schrijven", e));
  auto got = (*store)->Get(ctx, name);
  // Deleted at once, whatever the read gave, so that a written item never
  // stays behind.
  Err del = (*store)->Delete(ctx, name);
  if (!got) return Fail(Wrap("lezen", got.error()));
  bool same = *got == value;
  Wipe(*got);
  if (!same) return Fail(Err::New("de gelezen waarde is niet de geschreven waarde"));
  if (del) return Fail(Wrap("verwijderen", del));
  auto again = (*store)->Get(ctx, name);
  // Only ErrNotFound proves the deletion; another error, such as ErrLocked, fails here too.
  if (again || !Is(again.error(), secret::ErrNotFound)) {
    if (again) Wipe(*again);
    return Fail(Err::New("het item staat er na verwijderen nog"));
  }
  return std::string("5000 bytes geschreven, gelezen en verwijderd");
}

// A temporary folder removed with all it holds when it goes.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // best effort: nothing else can be done here
  }
};

Result<std::string> makeTempFolder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Err::New("tijdelijke map: " + ec.message()));
  std::string tmpl = (base / "zelvo-selftest-XXXXXX").string();
  // mkdtemp replaces the six X characters inside tmpl itself, so tmpl holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Err::New("tijdelijke map maken: " + std::string(std::strerror(errno))));
  return tmpl;
}

// Success gives an empty string, which matches no error code; an error that carries no core::Error
// counts as internal.
std::string codeOf(const Err& e) {
  if (!e) return "";
  const core::Error* rec = core::AsError(e);
  return rec ? rec->Code : std::string(core::code::kInternal);
}

Summary kern(const Context& ctx, const std::string& version) {
  auto dir = makeTempFolder();
  if (!dir) return Fail(dir.error());
  // Declared before closer and therefore destroyed after it: the first engine is closed before its
  // folder is removed.
  TempFolder tmp{*dir};

  // Each call builds a fresh memory store but reuses the same DataDir, so the folder is what the
  // two engines contend for.
  auto options = [&] {
    engine::Options o;
    o.Version = version;
    o.DataDir = tmp.path;
    o.Secrets = secret::NewMemory();
    o.Logger = log::Logger::Discard();
    return o;
  };
  auto first = engine::NewWithHooks(engine::Hooks{}, options());
  if (!first) return Fail(first.error());
  auto eng = *first;
  // Closed on every way out; closing twice is harmless.
  struct Closer {
    std::shared_ptr<engine::Engine> e;
    // Uses Background() because ctx may already have expired when an early return gets here.
    ~Closer() { (void)e->Close(Background()); }
  } closer{eng};

  if (Err e = eng->Start(ctx)) return Fail(Wrap("starten", e));
  auto st = eng->Status(ctx);
  if (!st) return Fail(Wrap("status", st.error()));
  if (st->Version != version) return Fail(Err::New("de kern meldt een andere versie dan de build"));

  auto second = engine::NewWithHooks(engine::Hooks{}, options());
  if (!second) return Fail(second.error());
  // The first engine must still be open here, otherwise this start would meet no lock.
  Err started = (*second)->Start(ctx);
  (void)(*second)->Close(ctx);  // its own failure says nothing about the lock
  if (codeOf(started) != core::code::kAlreadyRunning) {
    return Fail(Err::New("een tweede kern op dezelfde gegevensmap is niet geweigerd"));
  }
  // Closed explicitly so that a failure is reported; closer discards its result.
  if (Err e = eng->Close(ctx)) return Fail(Wrap("afsluiten", e));
  return std::string("gestart, vergrendeling werkt, afgesloten");
}

Summary systeem(const PlatformFunc& platform) {
  if (!platform) return std::string("niets te controleren");
  if (Err e = platform()) return Fail(e);
  return std::string("in orde");
}

Check check(std::string name, const Summary& s) {
  if (s) return {std::move(name), true, *s};
  return {std::move(name), false, s.error().Text()};
}

}  // namespace

std::vector<Check> Run(const Context& ctx, const std::string& version, const TreeFunc& dist,
                       const StoreFunc& newStore, const PlatformFunc& platform) {
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  std::vector<Check> out;
  out.push_back(check("frontend", frontend(dist)));
  out.push_back(check("sleutelopslag", secretStore(c, newStore)));
  out.push_back(check("kern", kern(c, version)));
  out.push_back(check("systeem", systeem(platform)));
  cancel();
  return out;
}

bool Report(std::ostream& out, const std::string& version, const std::vector<Check>& checks) {
  // Starts true, so an empty list reports success.
  bool all = true;
  out << "Zelvo " << version << " zelftest\n";
  for (const auto& c : checks) {
    out << (c.OK ? "ok  " : "FOUT") << ' ' << c.Name << ": " << c.Detail << '\n';
    all = all && c.OK;
  }
  out << (all ? "ZELFTEST GESLAAGD" : "ZELFTEST MISLUKT") << '\n';
  out.flush();
  return all;
}

}  // namespace zelvo::selftest
