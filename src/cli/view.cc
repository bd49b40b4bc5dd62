#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "cli/internal.h"
#include "core/records_json.h"

namespace zelvo::cli {

// Sizes and dates read as the window writes them: binary multiples under
// the names kB, MB, GB and TB, one decimal with a comma below 100, whole
// numbers from 100 on; "byte" for one, "bytes" for other counts below 1024.
std::string HumanBytes(int64_t n) {
  if (n < 0) return "";
  if (n == 1) return "1 byte";
  if (n < 1024) return fmt::format("{} bytes", n);
  static const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  // Halves round up, as the page's numbers do (printf would round 1,25 to
  // the even 1,2).
  if (v >= 100) return fmt::format("{} {}", static_cast<int64_t>(std::floor(v + 0.5)), units[u]);
  const auto tenths = static_cast<int64_t>(std::floor(v * 10 + 0.5));
  return fmt::format("{},{} {}", tenths / 10, tenths % 10, units[u]);
}

// Day, short month, year and time of day in local time: "16 jan 2027, 23:59",
// as the share mail writes it too.
std::string HumanDate(const Time& t) {
  if (t.IsZero()) return "";
  static const char* months[] = {"jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm{};
  if (!::localtime_r(&sec, &tm)) return "";
  return fmt::format("{} {} {}, {:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

std::string BoxStatusLabel(std::string_view status) {
  namespace b = core::box_status;
  if (status == b::kOpen) return "Open";
  if (status == b::kShared) return "Gedeeld";
  if (status == b::kExpired) return "Verlopen";
  if (status == b::kRevoked) return "Ingetrokken";
  return std::string(status);
}

std::string WaitLabel(std::string_view wait) {
  namespace w = core::wait_reason;
  if (wait == w::kOffline) return "Wacht op verbinding";
  if (wait == w::kSignIn) return "Wacht tot je opnieuw inlogt";
  if (wait == w::kGraph) return "Wacht tot je je opnieuw aanmeldt bij Microsoft 365";
  if (wait == w::kFiles) return "Wacht op toestemming voor SharePoint";
  return "Wacht";
}

std::string JobLabel(const core::Job& j) {
  const int64_t pct = j.Size > 0 ? std::clamp<int64_t>(j.SentBytes * 100 / j.Size, 0, 100) : 0;
  switch (j.State) {
    case core::JobState::Queued:
      return "In de wachtrij";
    case core::JobState::Verifying:
      return "Controleren of het bestand ongewijzigd is…";
    case core::JobState::Uploading:
      return fmt::format("Uploaden: {}%", pct);
    case core::JobState::Finishing:
      return "Afronden…";
    case core::JobState::Done:
      return "Klaar";
    case core::JobState::Paused:
      return fmt::format("Gepauzeerd op {}%", pct);
    case core::JobState::Waiting:
      return WaitLabel(j.Wait);
    case core::JobState::Failed:
      return j.Error && !j.Error->Message.empty() ? j.Error->Message : "Mislukt";
  }
  return std::string(core::JobStateName(j.State));
}

std::string ClockText(double seconds) {
  if (!(seconds >= 0) || seconds > 1e15) return "";  // also NaN
  const auto s = static_cast<int64_t>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string ProgressText(int64_t sent, int64_t total, int64_t rate) {
  std::string s = HumanBytes(std::min(sent, total)) + " van " + HumanBytes(total);
  if (rate > 0) {
    s += " · " + HumanBytes(rate) + "/s";
    if (total > sent) s += " · nog " + ClockText(static_cast<double>(total - sent) / static_cast<double>(rate));
  }
  return s;
}

std::string JobProgressText(const core::Job& j, int64_t rate) {
  if (j.State == core::JobState::Done || j.Size <= 0) return "";
  return ProgressText(j.SentBytes, j.Size, j.State == core::JobState::Uploading ? rate : 0);
}

std::string FileStateLabel(std::string_view state, std::string_view source) {
  namespace f = core::file_state;
  if (state == f::kComplete) return source == core::FileSourceName(core::FileSource::SharePoint) ? "Klaar · uit SharePoint" : "Klaar";
  if (state == f::kUnlisted) return "Staat op de server maar niet in de inhoudslijst. Verwijder het om te kunnen delen.";
  return "De upload is niet afgemaakt en loopt niet op deze computer. Voeg het bestand opnieuw toe, of verwijder het.";
}

std::vector<std::string> StatusNotes(const core::Status& s) {
  std::vector<std::string> notes;
  if (!s.Online) notes.emplace_back("Geen verbinding met de server.");
  if (s.Graph == core::graph_state::kInteraction) {
    notes.emplace_back("Microsoft 365 vraagt je om je opnieuw aan te melden. Tot die tijd kan Zelvo niet bij de sleutels van je pakketten.");
  }
  return notes;
}

bool ListSealed(const core::BoxDetail& d) {
  return d.Key == core::key_state::kMissing && d.Status != core::box_status::kOpen && d.Files.empty();
}

namespace {

// The word before the expiry date, as in the window: a revoked box's date
// may still lie ahead.
std::string expiryWord(const core::Box& b) {
  if (b.Status == core::box_status::kOpen || b.Status == core::box_status::kShared) return "Verloopt";
  if (b.Status == core::box_status::kRevoked && b.ExpiresAt.Sub(Time::Now()).count() > 0) return "Verloopdatum";
  return "Verliep";
}

}  // namespace

void PrintStatus(const Out& o, const core::Status& s) {
  const std::string account = s.Account ? s.Account->Email : "";
  if (!o.tty) {
    o.out << "version\t" << s.Version << "\nserver\t" << s.ServerURL << "\nonline\t" << (s.Online ? "yes" : "no")
          << "\naccount\t" << account << "\n";
    return;
  }
  o.out << "Zelvo " << s.Version << "\n";
  o.out << "Server:     " << (s.ServerURL.empty() ? "(geen)" : s.ServerURL) << (s.Online ? " (verbonden)" : "")
        << (s.ServerLocked ? ", vastgezet door je organisatie" : "") << "\n";
  // The banner's sentences; its promise to try again by itself holds only
  // for a program that keeps running, so the terminal gives the reason
  // instead.
  const std::vector<std::string> notes = StatusNotes(s);
  for (size_t i = 0; i < notes.size(); ++i) {
    o.out << notes[i];
    if (i == 0 && !s.Online && s.ConnectError) o.out << " " << s.ConnectError->Message;  // the first says offline
    o.out << "\n";
  }
  if (s.Online && s.ConnectError) o.out << "Verbinding: " << s.ConnectError->Message << "\n";
  if (s.Account) {
    o.out << "Ingelogd:   " << s.Account->Email << (s.Account->Name.empty() ? "" : " (" + s.Account->Name + ")")
          << "\n";
  } else {
    o.out << "Ingelogd:   nee (zelvo login)\n";
  }
}

void PrintBoxes(const Out& o, const std::vector<core::Box>& boxes) {
  if (!o.tty) {
    for (const auto& b : boxes) {
      o.out << b.ID << '\t' << b.Status << '\t' << b.RecipientEmail << '\t' << b.FileCount << '\t' << b.TotalBytes
            << '\t' << b.ExpiresAt.Format() << '\n';
    }
    return;
  }
  if (boxes.empty()) {
    o.out << "Je hebt nog geen pakketten.\n";
    return;
  }
  o.out << fmt::format("{:<36}  {:<11}  {:<28}  {:>9}  {:>9}  {}\n", "PAKKET", "STATUS", "ONTVANGER", "BESTANDEN",
                       "GROOTTE", "VERLOOPDATUM");
  for (const auto& b : boxes) {
    o.out << fmt::format("{:<36}  {:<11}  {:<28}  {:>9}  {:>9}  {}\n", b.ID, BoxStatusLabel(b.Status), b.RecipientEmail,
                         b.FileCount, HumanBytes(b.TotalBytes), HumanDate(b.ExpiresAt));
  }
}

void PrintBox(const Out& o, const core::BoxDetail& d, const std::vector<core::Job>& jobs) {
  const bool sealed = ListSealed(d);
  if (!o.tty) {
    o.out << "id\t" << d.ID << "\nstatus\t" << d.Status << "\nrecipient\t" << d.RecipientEmail << "\nexpires\t"
          << d.ExpiresAt.Format() << "\ndescription\t" << d.Description << "\nfileCount\t" << d.FileCount
          << "\ntotalBytes\t" << d.TotalBytes << "\n";
    for (const auto& f : d.Files) o.out << "file\t" << f.FileID << '\t' << f.State << '\t' << f.Size << '\t' << f.Name << '\n';
    return;
  }
  o.out << "Pakket:       " << d.ID << "\nStatus:       " << BoxStatusLabel(d.Status) << "\nOntvanger:    "
        << d.RecipientEmail << "\n" << fmt::format("{:<14}", expiryWord(d) + ":") << HumanDate(d.ExpiresAt) << "\n";
  if (sealed) {
    o.out << "Omschrijving: (alleen te lezen met de link)\n";
  } else {
    o.out << "Omschrijving: " << (d.Description.empty() ? "(geen)" : d.Description) << "\n";
  }
  // Without the key the list cannot be read here; the service's count and
  // size still are known.
  const int64_t count = sealed ? d.FileCount : static_cast<int64_t>(d.Files.size());
  o.out << "Inhoud:       " << count << (count == 1 ? " bestand, " : " bestanden, ") << HumanBytes(d.TotalBytes)
        << (d.ReadyToShare ? ", klaar om te delen" : "") << "\n";
  if (sealed && count > 0) {
    o.out << "De lijst van bestanden is alleen met de link te openen: de sleutel staat in de link van de ontvanger "
             "en niet meer op deze computer.\n";
  }
  // Each file as its row in the window: name and size, then its state.
  // The jobs by id once: a box of thousands of files has as many jobs.
  std::unordered_map<std::string_view, const core::Job*> byID;
  byID.reserve(jobs.size());
  for (const auto& j : jobs) byID.emplace(j.ID, &j);
  for (const auto& f : d.Files) {
    o.out << "  " << (f.Name.empty() ? "(onbekend bestand)" : f.Name) << "  " << HumanBytes(f.Size) << "\n";
    const auto job = f.JobID.empty() ? byID.end() : byID.find(f.JobID);
    if (job == byID.end()) {
      o.out << "    " << FileStateLabel(f.State, f.Source) << "\n";
      continue;
    }
    const std::string moved = JobProgressText(*job->second, 0);
    o.out << "    " << JobLabel(*job->second) << (moved.empty() ? "" : " · " + moved) << "\n";
  }
}

void PrintJobs(const Out& o, const std::vector<core::Job>& jobs) {
  if (!o.tty) {
    for (const auto& j : jobs) {
      o.out << j.ID << '\t' << core::JobStateName(j.State) << '\t' << j.SentBytes << '\t' << j.Size << '\t' << j.BoxID << '\t' << j.Name
            << '\n';
    }
    return;
  }
  if (jobs.empty()) {
    o.out << "Er lopen geen uploads.\n";
    return;
  }
  for (const auto& j : jobs) {
    // A table's column holds a word, not the failure's sentence: that goes
    // on the next line, where the window's row has it as its state.
    const bool failed = j.State == core::JobState::Failed;
    o.out << fmt::format("{}  {:<24}  {:<19}  {}\n", j.ID, failed ? "Mislukt" : JobLabel(j), JobProgressText(j, 0), j.Name);
    if (j.Error) o.out << "    " << j.Error->Message << "\n";
  }
}

std::string MessageOf(const Err& err) {
  if (const core::Error* rec = core::AsError(err)) return rec->Message;
  return err.Text();
}

int ExitFor(const Err& err) {
  if (!err) return kOK;
  if (Interrupted() || IsContextErr(err)) return kInterrupted;
  const core::Error* rec = core::AsError(err);
  if (!rec) return kFailed;
  namespace c = core::code;
  if (rec->Code == c::kAlreadyRunning) return kBusy;
  // What may work when tried again, or failed on our side or the way
  // there, is a failure; everything else is the engine or the service
  // refusing this request.
  static constexpr std::string_view failures[] = {c::kInternal,  c::kOffline,     c::kServer,     c::kSecretStore,
                                                  c::kKeyStore,  c::kUploadFailed, c::kMailFailed, c::kRateLimited,
                                                  c::kBusy,      c::kSignInFailed};
  if (rec->Retryable) return kFailed;
  for (auto f : failures) {
    if (rec->Code == f) return kFailed;
  }
  return kRefused;
}

}  // namespace zelvo::cli
