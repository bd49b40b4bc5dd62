#include <fmt/format.h>

#include <algorithm>

#include "cli/internal.h"
#include "core/records_json.h"

namespace zelvo::cli {

std::string HumanBytes(int64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  std::string s = u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
  std::replace(s.begin(), s.end(), '.', ',');  // Dutch decimal comma
  return s;
}

namespace {

std::string date(const Time& t) { return t.Format().substr(0, 10); }

}  // namespace

void PrintStatus(const Out& o, const core::Status& s) {
  const std::string account = s.Account ? s.Account->Email : "";
  if (!o.tty) {
    o.out << "version\t" << s.Version << "\nserver\t" << s.ServerURL << "\nonline\t" << (s.Online ? "yes" : "no")
          << "\naccount\t" << account << "\n";
    return;
  }
  o.out << "Zelvo " << s.Version << "\n";
  o.out << "Server:     " << (s.ServerURL.empty() ? "(geen)" : s.ServerURL) << (s.Online ? " (verbonden)" : " (offline)")
        << (s.ServerLocked ? ", vastgezet door je organisatie" : "") << "\n";
  if (s.ConnectError) o.out << "Verbinding: " << s.ConnectError->Message << "\n";
  if (s.Account) {
    o.out << "Aangemeld:  " << s.Account->Email << (s.Account->Name.empty() ? "" : " (" + s.Account->Name + ")")
          << "\n";
  } else {
    o.out << "Aangemeld:  nee (zelvo login)\n";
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
    o.out << "Geen pakketten.\n";
    return;
  }
  o.out << fmt::format("{:<36}  {:<9}  {:<28}  {:>9}  {:>11}  {}\n", "PAKKET", "STATUS", "ONTVANGER", "BESTANDEN",
                       "GROOTTE", "VERLOOPT");
  for (const auto& b : boxes) {
    o.out << fmt::format("{:<36}  {:<9}  {:<28}  {:>9}  {:>11}  {}\n", b.ID, b.Status, b.RecipientEmail, b.FileCount,
                         HumanBytes(b.TotalBytes), date(b.ExpiresAt));
  }
}

void PrintBox(const Out& o, const core::BoxDetail& d) {
  if (!o.tty) {
    o.out << "id\t" << d.ID << "\nstatus\t" << d.Status << "\nrecipient\t" << d.RecipientEmail << "\nexpires\t"
          << d.ExpiresAt.Format() << "\ndescription\t" << d.Description << "\n";
    for (const auto& f : d.Files) o.out << "file\t" << f.FileID << '\t' << f.State << '\t' << f.Size << '\t' << f.Name << '\n';
    return;
  }
  o.out << "Pakket:      " << d.ID << "\nStatus:      " << d.Status << "\nOntvanger:   " << d.RecipientEmail
        << "\nVerloopt:    " << date(d.ExpiresAt) << "\n";
  if (!d.Description.empty()) o.out << "Beschrijving: " << d.Description << "\n";
  o.out << "Bestanden:   " << d.Files.size() << " (" << HumanBytes(d.TotalBytes) << ")"
        << (d.ReadyToShare ? ", klaar om te delen" : "") << "\n";
  for (const auto& f : d.Files) {
    o.out << fmt::format("  {:<11}  {:>11}  {}\n", f.State, HumanBytes(f.Size), f.Name.empty() ? "(naamloos)" : f.Name);
  }
}

void PrintJobs(const Out& o, const std::vector<core::Job>& jobs) {
  if (!o.tty) {
    for (const auto& j : jobs) {
      o.out << j.ID << '\t' << j.State << '\t' << j.SentBytes << '\t' << j.Size << '\t' << j.BoxID << '\t' << j.Name
            << '\n';
    }
    return;
  }
  if (jobs.empty()) {
    o.out << "Geen uploads in de wachtrij.\n";
    return;
  }
  for (const auto& j : jobs) {
    std::string state = j.State;
    if (!j.Wait.empty()) state += " (" + j.Wait + ")";
    o.out << fmt::format("{}  {:<20}  {:>11} / {:<11}  {}\n", j.ID, state, HumanBytes(j.SentBytes), HumanBytes(j.Size),
                         j.Name);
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
