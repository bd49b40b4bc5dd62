// The subcommands: each builds the engine on the user's data directory,
// starts it, does its work through the Core operations and closes it.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string_view>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/unicode.h"
#include "cli/internal.h"
#include "core/records_json.h"
#include "engine/engine.h"
#include "entry/entry.h"
#include "launch/launch.h"
#include "net/limiter.h"
#include "secret/store.h"

extern char** environ;

namespace zelvo::cli {

namespace {

namespace sfs = std::filesystem;

constexpr int64_t kDefaultExpiryDays = 7;
// The most paths one offer takes (the engine refuses more).
constexpr size_t kOfferPaths = 2000;

// Parts of the messages when another program holds the data directory.
// Closing the window is not enough while uploads run: it goes on in the
// tray, so the way to quit is named.
constexpr std::string_view kNothingDone = "Er is niets gedaan en de wachtrij is niet aangeraakt.";
constexpr std::string_view kQuitWindow = "sluit Zelvo af (Afsluiten in het menu van het Zelvo-pictogram)";

const char* kFooter = R"(Uitvoer: op een terminal tabellen en zinnen, anders (doorgesluisd) kale regels
met tabs; --json geeft bij elke lijst JSON voor scripts. De voortgangsbalk van
send en resume verschijnt alleen op standaardfout als dat een terminal is.

Ctrl-C pauzeert lopende uploads netjes; `zelvo resume` (of het venster) gaat
later verder waar ze bleven.

Eén programma per gegevensmap ($XDG_CONFIG_HOME/Zelvo of ~/.config/Zelvo).
Draait het Zelvo-venster al, dan geeft `zelvo send` alleen de bestanden aan het
venster door, waar je het pakket kiest: --to, --expires, --description, --mail
en --limit gaan niet mee. send eindigt dan met status 4; de andere commando's doen niets en
eindigen ook met status 4. De wachtrij blijft zoals hij was. Om toch hier te
werken: sluit Zelvo af (Afsluiten in het menu van het Zelvo-pictogram; het
venster sluiten is niet genoeg zolang er uploads lopen).

Afsluitstatus:
  0    gelukt
  1    mislukt (offline, server, upload of interne fout)
  2    verkeerd gebruik van de opdrachtregel
  3    geweigerd (niet ingelogd, onbekend pakket, ongeldige invoer, limiet)
  4    de gegevensmap is in gebruik door het venster of een ander zelvo-commando
  130  onderbroken met Ctrl-C; uploads zijn gepauzeerd)";

// Opens the browser for the interactive sign-in; on a computer without one
// the address is still on standard error to copy.
Err openBrowser(const std::string& url) {
  std::cerr << "Open dit adres in je browser om in te loggen:\n  " << url << std::endl;
  pid_t pid;
  std::string prog = "xdg-open";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  return {};  // the address is printed whether a browser came up or not
}

struct Options {
  bool json = false;
  std::string email, server, id, to, description, expires;
  double limit = 0;  // Mbit/s; 0: no limit
  bool dev = false, mail = false;
  std::vector<std::string> paths;
};

class Runner {
 public:
  Runner(const Out& o, Context ctx) : o_(o), ctx_(std::move(ctx)) {}
  ~Runner() {
    if (started_) Ignore(core_->Close(Background()), "closing always succeeds");
    if (closeLog_) closeLog_();
  }

  // Builds and starts the engine. Another program holding the data
  // directory leaves everything as it is.
  int Open() {
    auto dir = entry::DataDir("linux");
    if (!dir) return fail(Wrap("gegevensmap niet gevonden", dir.error()));
    entry::OpenedLog lg = entry::openLog(*dir);
    closeLog_ = lg.close;
    entry::Deps deps;
    deps.OpenBrowser = openBrowser;
    deps.Clipboard = [](const std::string&) { return Err::New("geen klembord in de terminal"); };
    auto c = entry::buildCore(*dir, deps, lg.logger);
    if (!c) return fail(c.error());
    core_ = *c;
    if (Err e = core_->Start(ctx_)) {
      busy_ = ExitFor(e) == kBusy;
      if (busy_) return kBusy;  // the caller says what to do
      return fail(e);
    }
    started_ = true;
    return kOK;
  }
  // The engine restores a saved sign-in in the background; a command that
  // runs once and ends waits for it here instead.
  void Connect() {
    Ignore(core_->Reconnect(ctx_), "each command reports the failure it meets; status shows the connection");
  }
  bool IsBusy() const { return busy_; }

  // What a command other than send says when another program holds the
  // data directory: which one, if the window can be seen, and what to do.
  int SayBusy() {
    o_.err << "zelvo: Zelvo draait al met deze gegevensmap: ";
    if (WindowListens()) {
      o_.err << "het Zelvo-venster is open. " << kNothingDone << " Gebruik het venster, of " << kQuitWindow
             << " en probeer het opnieuw.\n";
    } else {
      o_.err << "een ander zelvo-commando, of een Zelvo-venster in een andere sessie. " << kNothingDone
             << " Wacht tot dat klaar is of sluit het af, en probeer het opnieuw.\n";
    }
    return kBusy;
  }

  int fail(const Err& e) {
    o_.err << "zelvo: " << MessageOf(e) << "\n";
    return ExitFor(e);
  }

  template <class T>
  void json(const T& v) {
    o_.out << json::Encode(core::ToJSON(v)) << "\n";
  }

  int Login(const Options& opt) {
    Err e = opt.dev ? core_->SignInDev(ctx_, opt.email) : core_->SignIn(ctx_);
    if (e && Interrupted()) core_->CancelSignIn();
    if (e) return fail(e);
    auto s = core_->Status(ctx_);
    if (s && s->Account) o_.out << (o_.tty ? "Ingelogd als " : "") << s->Account->Email << "\n";
    return kOK;
  }

  int Logout() {
    if (Err e = core_->SignOut(ctx_)) return fail(e);
    if (o_.tty) o_.out << "Uitgelogd.\n";
    return kOK;
  }

  int Status(const Options& opt) {
    auto s = core_->Status(ctx_);
    if (!s) return fail(s.error());
    if (opt.json) {
      json(*s);
    } else {
      PrintStatus(o_, *s);
      // Sign-in and box keys live in the system's key store: on a server or
      // in an SSH session there may be none, and that is said here, before
      // a send would meet it.
      Err store = systemStore();
      std::string_view state = !store                             ? "ok"
                               : Is(store, secret::ErrLocked)        ? "locked"
                               : Is(store, secret::ErrNoSystemStore) ? "none"
                                                                     : "error";
      if (!o_.tty) {
        o_.out << "keystore\t" << state << "\n";
      } else if (store) {
        o_.out << "Sleutels:   " << MessageOf(engine::translate(store)) << "\n";
      }
    }
    return kOK;
  }

  // Whether the system's key store answers: asked for a name nothing
  // holds, which needs no unlocking.
  Err systemStore() {
    auto store = secret::NewOS();
    if (!store) return store.error();
    auto v = (*store)->Get(ctx_, "zelvo/probe");
    if (v || Is(v.error(), secret::ErrNotFound)) return {};
    return v.error();
  }

  int Server(const Options& opt) {
    auto s = core_->SetServer(ctx_, opt.server);
    if (!s) return fail(s.error());
    o_.out << (o_.tty ? "Server: " : "") << s->ServerURL << "\n";
    if (s->ConnectError) o_.err << "zelvo: " << s->ConnectError->Message << "\n";
    return kOK;
  }

  // A listing: its JSON with --json, else printed for reading.
  template <class T, class Print>
  int listing(const Options& opt, const Result<T>& r, Print print) {
    if (!r) return fail(r.error());
    if (opt.json) {
      json(*r);
    } else {
      print(o_, *r);
    }
    return kOK;
  }

  int Boxes(const Options& opt) { return listing(opt, core_->ListBoxes(ctx_), PrintBoxes); }
  int Box(const Options& opt) {
    return listing(opt, core_->OpenBox(ctx_, opt.id), [this](const Out& o, const core::BoxDetail& d) {
      // Without the queue's jobs a file still reads as the service has it.
      auto jobs = core_->Jobs(ctx_);
      PrintBox(o, d, jobs ? *jobs : std::vector<core::Job>{});
    });
  }
  int Jobs(const Options& opt) { return listing(opt, core_->Jobs(ctx_), PrintJobs); }

  int Pause(const Options& opt) {
    if (Err e = opt.id.empty() ? core_->PauseAll(ctx_) : core_->PauseJob(ctx_, opt.id)) return fail(e);
    if (o_.tty) o_.out << "Gepauzeerd.\n";
    return kOK;
  }

  // Resumes and stays until those uploads are done: the engine lives only
  // as long as this process.
  int Resume(const Options& opt) {
    Tracker t(*core_, o_);
    if (Err e = opt.id.empty() ? core_->ResumeAll(ctx_) : core_->ResumeJob(ctx_, opt.id)) return fail(e);
    std::set<std::string> ids;
    if (!opt.id.empty()) {
      ids.insert(opt.id);
    } else {
      auto jobs = core_->Jobs(ctx_);
      if (!jobs) return fail(jobs.error());
      for (const auto& j : *jobs) ids.insert(j.ID);
    }
    int rc = follow(t, ids);
    if (rc == kOK && o_.tty) o_.out << "Alle uploads zijn klaar.\n";
    return rc;
  }

  int Revoke(const Options& opt) {
    auto b = core_->Revoke(ctx_, opt.id);
    if (!b) return fail(b.error());
    o_.out << (o_.tty ? "Ingetrokken: " : "") << b->ID << "\n";
    return kOK;
  }

  int Delete(const Options& opt) {
    if (Err e = core_->DeleteBox(ctx_, opt.id)) return fail(e);
    o_.out << (o_.tty ? "Verwijderd: " : "") << opt.id << "\n";
    return kOK;
  }

  int Share(const Options& opt) { return shareAndFinish(opt.id, opt.mail); }

  int Send(const Options& opt) {
    auto paths = expand(opt.paths);
    if (!paths) return fail(paths.error());
    // One offer takes at most kOfferPaths paths, so a larger send goes to
    // its box in several offers, accepted one after another. Each is made
    // and looked at first: a file that cannot be added stops the send
    // before a box exists. All but the first are discarded after the look
    // and made again when their turn comes, since only a few offers can
    // exist at once.
    std::vector<std::vector<std::string>> groups;
    for (size_t at = 0; at < paths->size(); at += kOfferPaths) {
      const size_t end = std::min(paths->size(), at + kOfferPaths);
      groups.emplace_back(paths->begin() + static_cast<std::ptrdiff_t>(at),
                          paths->begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (groups.empty()) groups.emplace_back();  // the engine says what is wrong with no paths
    std::string first;                          // the first group's offer, kept
    auto discardFirst = [&] {
      if (!first.empty()) Ignore(core_->DiscardOffer(Background(), first), "the offer ends with the engine anyway");
    };
    bool rejected = false;
    // A box holds each name once (as it looks: in one normal form): a
    // second file of the same name would be skipped and the recipient would
    // get fewer than were named.
    std::map<std::string, std::string> byName;
    for (size_t g = 0; g < groups.size(); ++g) {
      auto offer = core_->OfferPaths(ctx_, std::string(core::offer_origin::kShell), groups[g]);
      if (!offer) {
        discardFirst();
        return fail(offer.error());
      }
      for (const auto& it : offer->Items) {
        if (!it.Reject.empty()) {
          rejected = true;
          o_.err << "zelvo: " << (it.Path.empty() ? it.Name : it.Path) << ": " << rejectText(it.Reject) << "\n";
        }
        auto [at, fresh] = byName.emplace(NameKey(it.Name), it.Path);
        if (fresh) continue;
        rejected = true;
        o_.err << "zelvo: " << it.Path << ": dezelfde naam als " << at->second
               << "; een pakket kan elke naam maar één keer bevatten\n";
      }
      if (g == 0) {
        first = offer->ID;
      } else {
        Ignore(core_->DiscardOffer(Background(), offer->ID), "the offer ends with the engine anyway");
      }
    }
    if (rejected) {
      discardFirst();
      o_.err << "zelvo: er is niets verstuurd.\n";
      return kRefused;
    }
    int64_t maxDays = 0;
    if (auto s = core_->Status(ctx_)) maxDays = s->Limits.MaxExpiryDays;
    const int64_t days = maxDays > 0 ? std::min(kDefaultExpiryDays, maxDays) : kDefaultExpiryDays;
    auto expires = ExpiryFrom(opt.expires.empty() ? std::to_string(days) : opt.expires, maxDays, Time::Now());
    if (!expires) {
      discardFirst();
      return fail(Wrap("--expires", expires.error()));
    }
    core::NewBox nb{opt.to, *expires, opt.description};
    auto box = core_->CreateBox(ctx_, nb);
    if (!box) {
      discardFirst();
      return fail(box.error());
    }
    if (o_.tty) o_.err << "Pakket " << box->ID << " voor " << box->RecipientEmail << "\n";
    Tracker t(*core_, o_);
    std::set<std::string> ids;
    for (size_t g = 0; g < groups.size(); ++g) {
      std::string offerID = first;
      if (g > 0) {
        auto offer = core_->OfferPaths(ctx_, std::string(core::offer_origin::kShell), groups[g]);
        if (!offer) return withdraw(box->ID, offer.error());
        offerID = offer->ID;
      }
      auto added = core_->AcceptOffer(ctx_, offerID, box->ID);
      if (!added) {
        // The box goes too: after a later refusal with the files before
        // it, after the first one empty, made for nothing.
        Ignore(core_->DiscardOffer(Background(), offerID), "the offer ends with the engine anyway");
        return withdraw(box->ID, added.error());
      }
      // Skipped now (a file that became unreadable since the offer, say)
      // means the recipient would get fewer files than were named: nothing
      // is shared, and the box goes again.
      for (const auto& sk : added->Skipped) {
        o_.err << "zelvo: " << sk.Name << ": overgeslagen ("
               << (sk.Reason == core::skip_reason::kDuplicate ? std::string("staat al in het pakket")
                                                              : rejectText(sk.Reason))
               << ")\n";
      }
      if (!added->Skipped.empty()) return withdraw(box->ID, {});
      for (const auto& j : added->Jobs) ids.insert(j.ID);
    }
    if (int rc = follow(t, ids, box->ID); rc != kOK) return rc;
    return shareAndFinish(box->ID, opt.mail);
  }

  // What send does when another program holds the data directory.
  int SendElsewhere(const Options& opt) {
    auto paths = expand(opt.paths);
    if (!paths) return fail(paths.error());
    switch (HandToWindow(*paths)) {
      case Handed::Delivered:
        // Only the paths travel: the window asks its user which box they
        // go in, as for any files offered from outside.
        o_.err << "zelvo: Zelvo draait al met deze gegevensmap. De bestanden zijn aan het geopende venster "
                  "aangeboden: kies daar het pakket en deel het. Ontvanger, verloopdatum, omschrijving en --mail "
                  "zijn niet meegegeven. Wil je die gebruiken, annuleer het aanbod dan in het venster, "
               << kQuitWindow << " en voer dit commando opnieuw uit.\n";
        return kBusy;
      case Handed::NoAnswer:
        o_.err << "zelvo: Zelvo draait al met deze gegevensmap, maar het venster antwoordt niet. Er is niets "
                  "verstuurd en de wachtrij is niet aangeraakt. Sluit Zelvo af (Afsluiten in het menu van het "
                  "Zelvo-pictogram) en probeer het opnieuw.\n";
        return kBusy;
      case Handed::TooMany:
        o_.err << "zelvo: Zelvo draait al met deze gegevensmap, maar het venster neemt per keer hooguit "
               << launch::kMaxPathArgs << " bestanden aan, met samen hooguit "
               << HumanBytes(static_cast<int64_t>(launch::kMaxHandOverBytes)) << " aan paden; dit zijn er "
               << paths->size()
               << ". Er is niets aangeboden of verstuurd. Bied ze in delen aan, of " << kQuitWindow
               << " en voer dit commando opnieuw uit.\n";
        return kRefused;
      case Handed::NoWindow:
        break;
    }
    return SayBusy();
  }

 private:
  // Folders become the regular files below them, in name order; other
  // paths go to the engine as given, which says what is wrong with them.
  static Result<std::vector<std::string>> expand(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
      std::error_code ec;
      sfs::path p = sfs::absolute(a, ec);
      if (ec) return Fail(Err::New(a + ": het pad klopt niet"));
      p = p.lexically_normal();
      if (!sfs::is_directory(p, ec)) {
        out.push_back(p.string());
        continue;
      }
      std::vector<std::string> inside;
      for (auto it = sfs::recursive_directory_iterator(p, ec); !ec && it != sfs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec)) inside.push_back(it->path().string());
      }
      if (ec) return Fail(Err::New(p.string() + ": de map kan niet worden gelezen: " + ec.message()));
      if (inside.empty()) return Fail(core::MakeError(core::code::kInvalidInput, p.string() + ": de map is leeg.", false));
      std::sort(inside.begin(), inside.end());
      out.insert(out.end(), inside.begin(), inside.end());
    }
    return out;
  }

  // A send that cannot give the recipient every file named: the box goes
  // (with its uploads) and nothing is shared. Also after Ctrl-C, which
  // ended ctx_: a second one ends the program at once.
  int withdraw(const std::string& boxID, const Err& why) {
    if (why) o_.err << "zelvo: " << MessageOf(why) << "\n";
    if (Err e = core_->DeleteBox(Background(), boxID)) {
      o_.err << "zelvo: " << MessageOf(e) << "\nHet pakket " << boxID
             << " is niet gedeeld; verwijder het met: zelvo delete " << boxID << "\n";
    } else {
      o_.err << "zelvo: er is niets verstuurd.\n";
    }
    return why ? ExitFor(why) : kFailed;
  }

  static std::string rejectText(const std::string& reason) {
    namespace r = core::reject_reason;
    if (reason == r::kNotFound) return "bestaat niet";
    if (reason == r::kNoAccess) return "geen toegang";
    if (reason == r::kTooLarge) return "te groot voor een pakket";
    if (reason == r::kUnreadable) return "niet leesbaar";
    if (reason == r::kFolder) return "is een map";
    return "kan niet worden toegevoegd (" + reason + ")";
  }

  int follow(Tracker& t, const std::set<std::string>& ids, const std::string& boxID = "") {
    WaitResult w = t.Wait(ids);
    switch (w.how) {
      case Waited::Done:
        return kOK;
      case Waited::Interrupted: {
        for (const auto& id : ids) {
          Err e = core_->PauseJob(Background(), id);
          // A job that finished meanwhile is no longer there to pause.
          if (e && (!core::AsError(e) || core::AsError(e)->Code != core::code::kNotFound)) {
            o_.err << "zelvo: " << MessageOf(e) << "\n";
          }
        }
        o_.err << "zelvo: onderbroken; de uploads zijn gepauzeerd. Ga verder met: zelvo resume"
               << (boxID.empty() ? "" : ", en deel daarna met: zelvo share " + boxID) << "\n";
        return kInterrupted;
      }
      case Waited::Failed:
        o_.err << "zelvo: " << w.message << "\n";
        return kFailed;
      case Waited::Stuck:
        o_.err << "zelvo: " << w.message << "\nDe upload gaat verder bij een volgende zelvo resume.\n";
        return kRefused;
    }
    return kFailed;
  }

  // Shares, shows the link (and mails it), then finishes the share, which
  // removes the box key from this computer: the link is out by then.
  int shareAndFinish(const std::string& boxID, bool mail) {
    auto shared = core_->Share(ctx_, boxID);
    if (!shared) return fail(shared.error());
    auto link = core_->ShareLink(ctx_, boxID);
    if (!link) return fail(link.error());
    o_.out << *link << std::endl;
    if (mail) {
      if (Err e = core_->SendShareMail(ctx_, boxID, shared->RecipientEmail)) return fail(e);
      if (o_.tty) o_.err << "Gemaild naar " << shared->RecipientEmail << "\n";
    }
    if (Err e = core_->FinishShare(ctx_, boxID, false)) return fail(e);
    return kOK;
  }

  Out o_;
  Context ctx_;
  std::shared_ptr<core::Core> core_;
  bool started_ = false, busy_ = false;
  std::function<void()> closeLog_;
};

}  // namespace

int Main(int argc, char** argv) {
  Out o{std::cout, std::cerr, ::isatty(1) == 1, ::isatty(2) == 1};
  CLI::App app{"zelvo: pakketten versturen met Zelvo vanaf de opdrachtregel.", "zelvo"};
  app.option_defaults()->group("Opties");
  app.set_version_flag("--version", std::string(build::kProductName) + " " + std::string(build::kVersion),
                       "Toon de versie en stop");
  app.set_help_flag("-h,--help", "Toon deze hulp en stop");
  app.require_subcommand(1);
  auto fmt = app.get_formatter();
  fmt->label("Usage", "Gebruik");
  fmt->label("OPTIONS", "OPTIES");
  fmt->label("SUBCOMMAND", "COMMANDO");
  fmt->label("SUBCOMMANDS", "COMMANDO'S");
  fmt->label("Options", "Opties");
  fmt->label("Positionals", "Argumenten");
  fmt->label("Subcommands", "Commando's");
  fmt->label("REQUIRED", "VERPLICHT");
  fmt->column_width(34);

  Options opt;
  auto sub = [&](const char* name, const char* help) {
    CLI::App* s = app.add_subcommand(name, help);
    s->group("Commando's");
    s->set_help_flag("-h,--help", "Toon de hulp van dit commando");
    return s;
  };
  auto* login = sub("login", "Inloggen: in de browser met Microsoft, of --dev bij een ontwikkelserver");
  login->add_option("--dev", opt.email, "Log in als dit e-mailadres (alleen bij een ontwikkelserver)")
      ->option_text("EMAIL");
  sub("logout", "Uitloggen en de bewaarde inlog wissen");
  auto* status = sub("status", "Server, verbinding en account tonen");
  auto* server = sub("server", "Het adres van de Zelvo-server instellen");
  server->add_option("URL", opt.server, "Adres van de server, zoals https://zelvo.example")->required()->type_name("");
  auto* send = sub("send", "Pakket maken, bestanden en mappen uploaden, delen en de link tonen");
  send->add_option("--to", opt.to, "E-mailadres van de ontvanger (verplicht)")->required()->option_text("EMAIL");
  send->add_option("--expires", opt.expires,
                   "Verloopdatum: over zoveel dagen (standaard 7) of op JJJJ-MM-DD, tot 23:59 die dag")
      ->check(CLI::Validator(
          [](std::string& v) {
            auto t = ExpiryFrom(v, 0, Time::Now());
            return t ? std::string() : t.error().Text();
          },
          "", "verloopdatum"))
      ->option_text("DAGEN|DATUM");
  send->add_option("--description", opt.description, "Omschrijving voor de ontvanger")->option_text("TEKST");
  send->add_flag("--mail", opt.mail, "De link ook mailen naar de ontvanger (via Microsoft 365)");
  auto limitOption = [&](CLI::App* s) {
    s->add_option("--limit", opt.limit, "Uploadsnelheid beperken tot zoveel Mbit/s (alle uploads samen)")
        ->check(CLI::Range(0.01, 100000.0))
        ->option_text("MBIT");
  };
  limitOption(send);
  send->add_option("PATH", opt.paths, "Bestanden en mappen (mappen met alles erin)")->required()->type_name("");
  send->footer(
      "Draait het Zelvo-venster al, dan gaan alleen de bestanden naar het venster (kies daar het pakket)\n"
      "en eindigt send met status 4; zie zelvo --help.");
  auto* boxes = sub("boxes", "Je pakketten tonen");
  auto* box = sub("box", "Eén pakket met zijn bestanden tonen");
  box->add_option("ID", opt.id, "Het pakket")->required()->type_name("");
  auto* jobs = sub("jobs", "De uploads in de wachtrij tonen");
  auto* pause = sub("pause", "Uploads pauzeren: alle, of alleen JOB");
  pause->add_option("JOB", opt.id, "Eén upload")->type_name("");
  auto* resume = sub("resume", "Gepauzeerde uploads hervatten en wachten tot ze klaar zijn");
  resume->add_option("JOB", opt.id, "Eén upload")->type_name("");
  limitOption(resume);
  auto* share = sub("share", "Een pakket delen (als send onderbroken werd) en de link tonen");
  share->add_option("ID", opt.id, "Het pakket")->required()->type_name("");
  share->add_flag("--mail", opt.mail, "De link ook mailen naar de ontvanger");
  auto* revoke = sub("revoke", "Een gedeeld pakket intrekken: de link werkt niet meer");
  revoke->add_option("ID", opt.id, "Het pakket")->required()->type_name("");
  auto* del = sub("delete", "Een pakket verwijderen");
  del->add_option("ID", opt.id, "Het pakket")->required()->type_name("");
  for (CLI::App* s : {status, boxes, box, jobs}) s->add_flag("--json", opt.json, "JSON in plaats van tekst");
  // After the commands, which would otherwise each repeat it.
  app.footer(kFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    o.err << "zelvo: " << e.what() << "\nZie: zelvo --help\n";
    return kUsage;
  }
  const bool dev = !opt.email.empty();
  opt.dev = dev;
  // Megabits as connections are sold and measured: 1 Mbit/s is 125,000 bytes a second.
  if (opt.limit > 0) net::ProgramLimiter()->SetRate(static_cast<int64_t>(opt.limit * 1e6 / 8));

  auto [ctx, cancel] = WithCancel(Background());
  CatchInterrupts(cancel);
  Runner r(o, ctx);
  if (int rc = r.Open(); rc != kOK) {
    if (!r.IsBusy()) return rc;
    if (send->parsed()) return r.SendElsewhere(opt);
    return r.SayBusy();
  }
  if (!server->parsed()) r.Connect();
  int rc = kFailed;
  if (login->parsed()) rc = r.Login(opt);
  else if (app.got_subcommand("logout")) rc = r.Logout();
  else if (status->parsed()) rc = r.Status(opt);
  else if (server->parsed()) rc = r.Server(opt);
  else if (send->parsed()) rc = r.Send(opt);
  else if (boxes->parsed()) rc = r.Boxes(opt);
  else if (box->parsed()) rc = r.Box(opt);
  else if (jobs->parsed()) rc = r.Jobs(opt);
  else if (pause->parsed()) rc = r.Pause(opt);
  else if (resume->parsed()) rc = r.Resume(opt);
  else if (share->parsed()) rc = r.Share(opt);
  else if (revoke->parsed()) rc = r.Revoke(opt);
  else if (del->parsed()) rc = r.Delete(opt);
  return rc;
}

}  // namespace zelvo::cli
