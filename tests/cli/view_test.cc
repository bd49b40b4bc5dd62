// What the terminal program writes for people: the same sizes and dates as
// the window and the recipient's page (one table of cases for all three),
// the expiry that --expires means, and a shared box whose key has left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/files.h"
#include "cli/internal.h"
#include "support/matchers.h"

namespace zelvo::cli {
namespace {

// Local time is the fixture's zone for the whole test program.
class Formats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto text = fs::ReadFile(ZELVO_SOURCE_DIR "/tests/support/formats.json");
    ASSERT_TRUE(text.has_value());
    cases = nlohmann::json::parse(*text);
    ::setenv("TZ", cases["timeZone"].get<std::string>().c_str(), 1);
    ::tzset();
  }
  static inline nlohmann::json cases;
};

TEST_F(Formats, SizesAndDatesReadAsInTheWindow) {
  ASSERT_FALSE(cases["sizes"].empty());
  for (const auto& c : cases["sizes"]) {
    EXPECT_EQ(HumanBytes(c[0].get<int64_t>()), c[1].get<std::string>()) << c[0];
  }
  ASSERT_FALSE(cases["dates"].empty());
  for (const auto& c : cases["dates"]) {
    auto t = Time::Parse(c[0].get<std::string>());
    ASSERT_OK(t);
    EXPECT_EQ(HumanDate(*t), c[1].get<std::string>()) << c[0];
  }
  EXPECT_EQ(HumanBytes(-1), "");
}

// The moment of 23:59 local time on a day.
Time endOf(int year, int month, int day) {
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  return Time::FromUnix(::mktime(&tm));
}

TEST_F(Formats, ExpiresTakesDaysAsTheWindowDoesOrADate) {
  // 31 December 2026, 10:00 in Amsterdam.
  const Time now = *Time::Parse("2026-12-31T09:00:00Z");
  struct Case {
    std::string text;
    int64_t maxDays;
    std::optional<Time> want;  // nullopt: refused
  } cases[] = {
      {"7", 0, endOf(2027, 1, 7)},
      {"1", 0, endOf(2027, 1, 1)},
      {"2027-01-10", 0, endOf(2027, 1, 10)},
      {"2026-12-31", 0, endOf(2026, 12, 31)},  // today until 23:59
      {"30", 3, now.AddDays(3).Add(-std::chrono::minutes(1))},  // the service's limit, as the window clamps
      {"2026-12-30", 0, std::nullopt},
      {"2027-02-30", 0, std::nullopt},
      {"0", 0, std::nullopt},
      {"3651", 0, std::nullopt},
      {"veel", 0, std::nullopt},
      {"10-01-2027", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ExpiryFrom(c.text, c.maxDays, now);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Unix(), c.want->Unix()) << HumanDate(*got);
  }
}

TEST_F(Formats, ABoxWhoseKeyHasLeftShowsTheServicesCountAndSaysTheLinkOpensIt) {
  core::BoxDetail d;
  d.ID = "3f0c5a4e-9d1b-4c2a-8e7f-1a2b3c4d5e6f";
  d.Status = std::string(core::box_status::kShared);
  d.RecipientEmail = "bob@voorbeeld.nl";
  d.ExpiresAt = *Time::Parse("2027-01-16T22:59:00Z");
  d.FileCount = 3;
  d.TotalBytes = 62914560;
  d.Key = std::string(core::key_state::kMissing);
  std::ostringstream out, err;
  PrintBox(Out{out, err, true, false}, d);
  const std::string text = out.str();
  EXPECT_NE(text.find("Status:       Gedeeld\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Verloopt:     16 jan 2027, 23:59\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Inhoud:       3 bestanden, 60,0 MB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("alleen met de link te openen"), std::string::npos) << text;
  EXPECT_NE(text.find("Omschrijving: (alleen te lezen met de link)"), std::string::npos) << text;

  // With its key still here an empty shared box is simply empty.
  d.Key = std::string(core::key_state::kPresent);
  d.FileCount = 0;
  d.TotalBytes = 0;
  std::ostringstream out2;
  PrintBox(Out{out2, err, true, false}, d);
  EXPECT_NE(out2.str().find("Inhoud:       0 bestanden, 0 bytes\n"), std::string::npos) << out2.str();
  // The window's words for a box without a description.
  EXPECT_NE(out2.str().find("Omschrijving: (geen)\n"), std::string::npos) << out2.str();
  EXPECT_EQ(out2.str().find("alleen met de link"), std::string::npos) << out2.str();
}

// The job and box states and the progress of an upload, from the table the
// window reads too.
TEST_F(Formats, StatesAreTheWindowsWords) {
  auto job = [](const nlohmann::json& c) {
    core::Job j;
    const std::optional<core::JobState> state = core::JobStateNamed(c[0].get<std::string>());
    EXPECT_TRUE(state) << c[0];
    j.State = state.value_or(core::JobState::Queued);
    j.Wait = c[1].get<std::string>();
    j.SentBytes = c[2].get<int64_t>();
    j.Size = c[3].get<int64_t>();
    if (c.size() > 4) j.Error = core::Error{"upload", c[4].get<std::string>(), false};
    return j;
  };
  ASSERT_FALSE(cases["jobStates"].empty());
  for (const auto& c : cases["jobStates"]) {
    EXPECT_EQ(JobLabel(job(c[0])), c[1].get<std::string>()) << c[0];
  }
  ASSERT_FALSE(cases["boxStates"].empty());
  for (const auto& c : cases["boxStates"]) {
    EXPECT_EQ(BoxStatusLabel(c[0].get<std::string>()), c[1].get<std::string>()) << c[0];
  }
  ASSERT_FALSE(cases["progress"].empty());
  for (const auto& c : cases["progress"]) {
    const auto& in = c[0];
    const core::Job j = job(nlohmann::json::array({in[0], "", in[1], in[2]}));
    EXPECT_EQ(JobProgressText(j, in[3].get<int64_t>()), c[1].get<std::string>()) << in;
  }
  ASSERT_FALSE(cases["fileStates"].empty());
  for (const auto& c : cases["fileStates"]) {
    EXPECT_EQ(FileStateLabel(c[0][0].get<std::string>(), c[0][1].get<std::string>()), c[1].get<std::string>()) << c[0];
  }
  ASSERT_FALSE(cases["statusNotes"].empty());
  for (const auto& c : cases["statusNotes"]) {
    core::Status st;
    st.Online = c[0][0].get<bool>();
    st.Graph = c[0][1].get<std::string>();
    EXPECT_EQ(StatusNotes(st), c[1].get<std::vector<std::string>>()) << c[0];
  }
  EXPECT_EQ(ClockText(-1), "");
  EXPECT_EQ(ClockText(59.5), "1:00");
}

// A paused job in `zelvo jobs` reads as its row in the window: its state
// with the share sent, and its bytes.
TEST_F(Formats, JobsListsAPausedJobAsTheWindowDoes) {
  core::Job j;
  j.ID = "5a1e0c3e-9f4b-4c1d-8e2a-6b7c8d9e0f10";
  j.Name = "groot.bin";
  j.State = core::JobState::Paused;
  j.SentBytes = 12582912;
  j.Size = 62914560;
  std::ostringstream out, err;
  PrintJobs(Out{out, err, true, false}, {j});
  EXPECT_EQ(out.str(), j.ID + "  Gepauzeerd op 20%         12,0 MB van 60,0 MB  groot.bin\n");
}

// The box's files, a failed job and the status as the terminal prints
// them: each line carries the window's words from the shared table, a file
// whose upload runs here reads as that job, and a failure's sentence goes
// under the job's line in the jobs table, whose column holds a word.
TEST_F(Formats, BoxJobsAndStatusPrintTheWindowsWords) {
  core::Job paused;
  paused.ID = "j1";
  paused.Name = "half.bin";
  paused.State = core::JobState::Paused;
  paused.SentBytes = 20 << 20;
  paused.Size = 50 << 20;
  core::Job failed = paused;
  failed.ID = "j2";
  failed.Name = "te-groot.iso";
  failed.State = core::JobState::Failed;
  failed.Error = core::Error{"too_large", "De server weigert dit bestand: het is groter dan 5,0 GB.", false};

  core::BoxDetail d;
  d.ID = "b1";
  d.Status = std::string(core::box_status::kOpen);
  d.RecipientEmail = "bob@voorbeeld.nl";
  d.ExpiresAt = *Time::Parse("2027-01-16T22:59:00Z");
  d.Key = std::string(core::key_state::kPresent);
  auto file = [](std::string id, std::string name, std::string_view state, std::string_view source, std::string job) {
    core::BoxFile f;
    f.FileID = std::move(id);
    f.Name = std::move(name);
    f.Size = 1 << 20;
    f.State = std::string(state);
    f.Source = std::string(source);
    f.JobID = std::move(job);
    return f;
  };
  namespace fs = core::file_state;
  d.Files = {file("j1", "half.bin", fs::kUploading, "local", "j1"), file("j2", "te-groot.iso", fs::kUploading, "local", "j2"),
             file("f3", "plan.docx", fs::kComplete, "sharepoint", ""), file("f4", "oud.pdf", fs::kInterrupted, "local", ""),
             file("f5", "", fs::kUnlisted, "local", ""), file("f6", "weg.pdf", fs::kUploading, "local", "gone")};
  std::ostringstream out, err;
  PrintBox(Out{out, err, true, false}, d, {paused, failed});
  const std::string box = out.str();
  const std::string files = box.substr(box.find("  half.bin"));
  EXPECT_EQ(files,
            "  half.bin  1,0 MB\n    Gepauzeerd op 40% · 20,0 MB van 50,0 MB\n"
            "  te-groot.iso  1,0 MB\n    De server weigert dit bestand: het is groter dan 5,0 GB. · 20,0 MB van 50,0 MB\n"
            "  plan.docx  1,0 MB\n    Klaar · uit SharePoint\n"
            "  oud.pdf  1,0 MB\n    " + FileStateLabel(fs::kInterrupted, "local") + "\n"
            "  (onbekend bestand)  1,0 MB\n    " + FileStateLabel(fs::kUnlisted, "local") + "\n"
            "  weg.pdf  1,0 MB\n    " + FileStateLabel(fs::kUploading, "local") + "\n")
      << box;

  std::ostringstream jobs;
  PrintJobs(Out{jobs, err, true, false}, {failed});
  EXPECT_EQ(jobs.str(), "j2  Mislukt                   20,0 MB van 50,0 MB  te-groot.iso\n"
                        "    De server weigert dit bestand: het is groter dan 5,0 GB.\n");

  core::Status st;
  st.Version = "1.0";
  st.ServerURL = "https://zelvo.voorbeeld.nl";
  st.Online = false;
  st.ConnectError = core::Error{"offline", "De server antwoordt niet.", true};
  st.Graph = std::string(core::graph_state::kInteraction);
  std::ostringstream status;
  PrintStatus(Out{status, err, true, false}, st);
  EXPECT_EQ(status.str(),
            "Zelvo 1.0\nServer:     https://zelvo.voorbeeld.nl\n"
            "Geen verbinding met de server. De server antwoordt niet.\n"
            "Microsoft 365 vraagt je om je opnieuw aan te melden. Tot die tijd kan Zelvo niet bij de sleutels van je pakketten.\n"
            "Ingelogd:   nee (zelvo login)\n");
  st.Online = true;
  st.ConnectError.reset();
  st.Graph = std::string(core::graph_state::kOK);
  std::ostringstream online;
  PrintStatus(Out{online, err, true, false}, st);
  EXPECT_EQ(online.str(), "Zelvo 1.0\nServer:     https://zelvo.voorbeeld.nl (verbonden)\nIngelogd:   nee (zelvo login)\n");
}

}  // namespace
}  // namespace zelvo::cli
