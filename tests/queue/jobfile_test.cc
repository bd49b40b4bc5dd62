/*
 * Exercises the on-disk job format of a resumable upload queue: one text file per job, a JSON
 * header line followed by appended JSON records for sent chunks and state changes. The shared
 * fixtures pair a header struct with the exact line it must serialise to, so creating, parsing and
 * reopening are checked against the same bytes. Tests work in temporary folders, calling
 * createJobFile or writing raw bytes first, then append, openJobFile, parse or LoadDir, and
 * reading the file back independently. The last tests cover chunk fingerprints, whose text ends up
 * in the records, and the wiping of buffers.
 */
#include "queue/jobfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "kistcrypto/kistcrypto.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::queue {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

// This value is also spelled out inside kLocalLine and kSharePointLine, so a change here has to be
// made there too. jobPath turns it into the file name, and LoadDir lists a file as unreadable when
// its header names another id.
constexpr const char* kFileID = "0b1e9a6c-4a3f-4c1e-9a77-5d2f6c1b8e01";
constexpr const char* kBoxID = "6f0d2c1a-9b3e-4e5f-8a7d-1c2b3a4d5e6f";

// 3 × 4 MiB + 1 byte: four chunks.
const std::string kLocalLine =
    R"({"v":1,"fileId":"0b1e9a6c-4a3f-4c1e-9a77-5d2f6c1b8e01","boxId":"6f0d2c1a-9b3e-4e5f-8a7d-1c2b3a4d5e6f",)"
    R"("server":"https://zelvo.example","account":"tid/anna@example.nl","origin":"local","name":"verslag.pdf",)"
    R"("size":12582913,"chunks":4,"type":"application/pdf","modified":1714555800123456789,)"
    R"("addedAt":"2024-05-01T09:30:00.5+02:00","path":"/home/anna/verslag.pdf"})";

// The counterpart with a remote origin. It has no "type" and no "path", because empty strings are
// left out of the header line, while a zero size and a zero modified are still written. An empty
// file counts as one chunk, hence "chunks":1.
const std::string kSharePointLine =
    R"({"v":1,"fileId":"0b1e9a6c-4a3f-4c1e-9a77-5d2f6c1b8e01","boxId":"6f0d2c1a-9b3e-4e5f-8a7d-1c2b3a4d5e6f",)"
    R"("server":"https://zelvo.example","account":"tid/anna@example.nl","origin":"sharepoint","name":"plan.docx",)"
    R"("size":0,"chunks":1,"modified":0,"addedAt":"2024-05-01T07:30:00Z",)"
    R"("remote":{"d":"b!drive","i":"01ITEM","tag":"\"{A1},3\""}})";

// Must match kLocalLine member for member: the tests serialise this struct and expect that line,
// and parse that line and expect this struct. The time keeps its half second and its +02:00
// offset, so that a loss of either can be noticed.
Header localHeader() {
  Header h;
  h.V = 1;
  h.FileID = kFileID;
  h.BoxID = kBoxID;
  h.Server = "https://zelvo.example";
  h.Account = "tid/anna@example.nl";
  h.Origin = core::FileSource::Local;
  h.Name = "verslag.pdf";
  h.Size = 12582913;
  h.Chunks = 4;
  h.Type = "application/pdf";
  h.Modified = 1714555800123456789;
  h.AddedAt = *Time::Parse("2024-05-01T09:30:00.5+02:00");
  h.Path = "/home/anna/verslag.pdf";
  return h;
}

// Starts from the local header and overrides what differs. Path has to be emptied when Remote is
// set, since validHeader refuses a sharepoint job with a path as well as one without a remote. The
// quotes inside the tag make the serialiser escape them.
Header sharePointHeader() {
  Header h = localHeader();
  h.Origin = core::FileSource::SharePoint;
  h.Name = "plan.docx";
  h.Size = 0;
  h.Chunks = 1;
  h.Type = "";
  h.Modified = 0;
  h.AddedAt = *Time::Parse("2024-05-01T07:30:00Z");
  h.Path = "";
  h.Remote = Remote{"b!drive", "01ITEM", "\"{A1},3\""};
  return h;
}

// Gives 32 equal characters, the one length a record's fingerprint may have; the parse table shows
// 31 and 33 being refused. Different letters let a test tell which record survived.
std::string fp(char c) { return std::string(32, c); }

// The local header line with its origin member replaced by `member`.
std::string withOrigin(std::string_view member) {
  // The replacement brings its own trailing comma, so an empty `member` removes the origin
  // altogether and still leaves valid JSON. The search text must occur in kLocalLine exactly as
  // spelled here; otherwise find returns npos and replace throws.
  std::string line = kLocalLine;
  const std::string_view origin = R"("origin":"local",)";
  line.replace(line.find(origin), origin.size(), member);
  return line + "\n";
}

// A fingerprint record line as the program writes it.
std::string rec(int64_t i, const std::string& f) { return R"({"i":)" + std::to_string(i) + R"(,"fp":")" + f + "\"}\n"; }

// Writes the bytes as given, with no header check and no added line feed, which is how the tests
// make torn, foreign and malformed files. The stream is a temporary, so the data is flushed and
// the file closed by the end of the statement. The folder must already exist.
void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A failed read becomes a marker text, so a comparison fails with a visible reason instead of
// looking like an empty file.
std::string readRaw(const std::string& path) { return fs::ReadFile(path).value_or("<unreadable>"); }

// --- headers -----------------------------------------------------------------

TEST(JobHeader, Validity) {
  // `make` builds the header when the case runs, so every case starts from a fresh fixture and no
  // change leaks into the next.
  struct Case {
    const char* name;
    std::function<Header()> make;
    bool valid;
  };
  // Wraps a small edit into a factory: the edit is captured by value and applied to a new
  // localHeader() on each call. `sp` does the same from the remote fixture.
  auto local = [](auto change) { return [=] { Header h = localHeader(); change(h); return h; }; };
  auto sp = [](auto change) { return [=] { Header h = sharePointHeader(); change(h); return h; }; };
  // The chunk count must be the size divided by 4 MiB, rounded up, and at least 1. For 12582913
  // bytes that is three full chunks and one byte, so 4 passes while 3 and 5 fail; 4194304 gives 1,
  // 4194305 gives 2, and an empty file needs 1, not 0. The other pairs check that path and file
  // identity belong to local jobs and the remote ids to sharepoint jobs.
  const Case cases[] = {
      {"local", localHeader, true},
      {"sharepoint", sharePointHeader, true},
      {"type, modified, added-at and tag unchecked",
       local([](Header& h) { h.Type = "not a type"; h.Modified = -5; h.AddedAt = Time(); }), true},
      {"sharepoint without tag", sp([](Header& h) { h.Remote->Tag = ""; }), true},
      {"version 2", local([](Header& h) { h.V = 2; }), false},
      {"version 0", local([](Header& h) { h.V = 0; }), false},
      {"upper-case file id", local([](Header& h) { h.FileID = "0B1E9A6C-4A3F-4C1E-9A77-5D2F6C1B8E01"; }), false},
      {"file id with a path", local([](Header& h) { h.FileID = "../0b1e9a6c-4a3f-4c1e-9a77-5d2f6c1b"; }), false},
      {"bad box id", local([](Header& h) { h.BoxID = "box"; }), false},
      {"negative size", local([](Header& h) { h.Size = -1; h.Chunks = 1; }), false},
      {"chunk count too low", local([](Header& h) { h.Chunks = 3; }), false},
      {"chunk count too high", local([](Header& h) { h.Chunks = 5; }), false},
      {"exactly one chunk of 4 MiB", local([](Header& h) { h.Size = 4194304; h.Chunks = 1; }), true},
      {"one byte more is two chunks", local([](Header& h) { h.Size = 4194305; h.Chunks = 2; }), true},
      {"empty file without chunks", local([](Header& h) { h.Size = 0; h.Chunks = 0; }), false},
      {"empty name", local([](Header& h) { h.Name = ""; }), false},
      {"empty server", local([](Header& h) { h.Server = ""; }), false},
      {"empty account", local([](Header& h) { h.Account = ""; }), false},
      {"local relative path", local([](Header& h) { h.Path = "home/anna/verslag.pdf"; }), false},
      {"local without path", local([](Header& h) { h.Path = ""; }), false},
      {"local with remote", local([](Header& h) { h.Remote = Remote{"d", "i", ""}; }), false},
      {"sharepoint with path", sp([](Header& h) { h.Path = "/home/anna/plan.docx"; }), false},
      {"sharepoint without remote", sp([](Header& h) { h.Remote.reset(); }), false},
      {"sharepoint without drive id", sp([](Header& h) { h.Remote->DriveID = ""; }), false},
      {"sharepoint without item id", sp([](Header& h) { h.Remote->ItemID = ""; }), false},
      {"tag fingerprints", local([](Header& h) { h.Fingerprints = "tag"; }), true},
      {"fingerprints of an unknown kind", local([](Header& h) { h.Fingerprints = "sha512"; }), false},
      {"local with its file identity", local([](Header& h) { h.Identity = FileIdentity{2049, 131, 5}; }), true},
      {"sharepoint with a file identity", sp([](Header& h) { h.Identity = FileIdentity{2049, 131, 5}; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHeader(c.make()), c.valid) << c.name;
}

TEST(JobFile, CreateWritesCompactHeaderOwnerOnly) {
  struct Case {
    Header h;
    std::string line;
  };
  // The optional members are tested by growing the line step by step: the closing brace is cut off
  // and the new member added with a brace of its own. This fixes their order as well, "fp" before
  // "file", both after the members every header has.
  Header tagged = localHeader();
  tagged.Fingerprints = "tag";
  const std::string taggedLine = kLocalLine.substr(0, kLocalLine.size() - 1) + R"(,"fp":"tag"})";
  // Device and inode are unsigned: one past the signed range travels as
  // its bits and comes back whole.
  Header identified = tagged;
  identified.Identity = FileIdentity{2049, uint64_t{1} << 63, 1714555801987654321};
  const std::string identifiedLine = taggedLine.substr(0, taggedLine.size() - 1) +
                                     R"(,"file":{"dev":2049,"ino":-9223372036854775808,"ctime":1714555801987654321}})";
  // Each header gets a folder of its own, because the four share one file id and would otherwise
  // replace each other's file and hide a leftover temporary one.
  for (const auto& c : {Case{localHeader(), kLocalLine}, Case{sharePointHeader(), kSharePointLine},
                        Case{tagged, taggedLine}, Case{identified, identifiedLine}}) {
    TempDir t;
    const std::string dir = t / "data/queue";  // missing parents are made
    auto f = createJobFile(dir, c.h);
    ASSERT_OK(f);
    EXPECT_EQ(readRaw(jobPath(dir, kFileID)), c.line + "\n");
    // Compared for equality, so an extra permission bit fails as much as a missing one: the file
    // must be 0600 and the folder that was made for it 0700.
    EXPECT_EQ(std::filesystem::status(jobPath(dir, kFileID)).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ElementsAre(std::string(kFileID) + ".job"));  // no temporary file left

    // The way back: the bytes just written must parse into an equal header, which catches a member
    // that is written but not read, or the reverse.
    auto parsed = parse(readRaw(jobPath(dir, kFileID)));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->second.Header, c.h);
    EXPECT_TRUE(parsed->second.Header.AddedAt.Identical(c.h.AddedAt));  // the offset survives
  }
}

TEST(JobFile, CreateFailures) {
  TempDir t;
  Header bad = localHeader();
  // A local job needs an absolute path. The header is checked before the disk is touched, so the
  // refused job leaves not even the queue folder behind.
  bad.Path = "relative";
  EXPECT_THAT(ErrOf(createJobFile(t / "q", bad)), IsErr(ErrInvalidJob));
  EXPECT_FALSE(std::filesystem::exists(t / "q"));

  // A regular file stands where a parent folder is needed, so making the folder fails whatever the
  // user's permissions are.
  writeRaw(t / "file", "");
  Err e = ErrOf(createJobFile(t / "file/q", localHeader()));
  EXPECT_THAT(e.Text(), StartsWith("map van de wachtrij maken: "));

  // The rename cannot replace a folder that has something in it.
  ASSERT_OK(fs::MkdirAll(jobPath(t / "q", kFileID) + "/inner"));
  e = ErrOf(createJobFile(t / "q", localHeader()));
  EXPECT_THAT(e.Text(), StartsWith("jobbestand plaatsen: "));
  int n = 0;
  for (auto& en : std::filesystem::directory_iterator(t / "q")) (void)en, ++n;
  EXPECT_EQ(n, 1);  // the temporary file was removed
}

TEST(JobFile, CreateReplacesAnOldFileOfTheName) {
  TempDir t;
  // The old file has another header and a paused record. Neither may survive: creating a job
  // starts a new history, and a leftover record would give the new job a state it never had.
  writeRaw(jobPath(t.path(), kFileID), kSharePointLine + "\n" + R"({"state":"paused"})" + "\n");
  ASSERT_OK(createJobFile(t.path(), localHeader()));
  EXPECT_EQ(readRaw(jobPath(t.path(), kFileID)), kLocalLine + "\n");
}

// --- parsing -----------------------------------------------------------------

TEST(JobParse, Tolerance) {
  const std::string H = kLocalLine + "\n";
  // One input and what parse must make of it. With `err` set only the error is compared; otherwise
  // the remaining fields are, and their defaults describe a job that has a header and no usable
  // records.
  struct Case {
    const char* name;
    std::string contents;
    Err err;                                   // when parsing fails
    size_t valid = 0;                          // 0: the whole contents
    std::map<int64_t, std::string> sent = {};  //
    // An empty `state` stands for a job without a state in force, which the check below turns into
    // Queued. The code belongs to the latest state record: a later queued or paused record without
    // one clears it.
    std::string state = "", code = "";
    // True when a complete line could not be used. Parsing still succeeds and keeps what the other
    // lines say. A last line without its line feed does not count as damage, only as an
    // interrupted write.
    bool damaged = false;
    // Bytes confirmed according to the last usable state record that gives a count; a record
    // without one leaves the earlier count standing. The range runs from 0 to the file size
    // inclusive.
    int64_t confirmed = 0;
  };
  // Headers are strict and records lenient: an unknown member is an error in the header but
  // ignored in a record, though both accept keys in another case. The substr offsets rely on
  // kLocalLine starting with {"v":1, which is 7 characters with its comma; 6 keeps that comma, and
  // 15 also skips "fileId". A record with one bad value is dropped whole: with 12582913 bytes in
  // the file, a paused record confirming 12582914 sets the damage flag and leaves the earlier
  // 4194304.
  const Case cases[] = {
      {"empty file", "", ErrNoHeader},
      {"header without line feed", kLocalLine, ErrNoHeader},
      {"header only", H, {}},
      {"header with an extra member", R"({"v":1,"extra":true,)" + kLocalLine.substr(7) + "\n", ErrBadHeader},
      {"version 2", R"({"v":2)" + kLocalLine.substr(6) + "\n", ErrBadHeader},
      {"remote with an extra member", kSharePointLine.substr(0, kSharePointLine.size() - 2) + R"(,"x":1}})" + "\n", ErrBadHeader},
      {"header not JSON", "{\"v\":1\n", ErrBadHeader},
      {"header line blank", "\n" + H, ErrBadHeader},
      {"header of a wrong type", R"({"v":"1")" + kLocalLine.substr(6) + "\n", ErrBadHeader},
      {"fingerprints of an unknown kind", kLocalLine.substr(0, kLocalLine.size() - 1) + R"(,"fp":"md5"})" + "\n",
       ErrBadHeader},
      {"unknown origin", withOrigin(R"("origin":"drive",)"), ErrBadHeader},
      {"origin in other case", withOrigin(R"("origin":"Local",)"), ErrBadHeader},
      {"origin of a wrong type", withOrigin(R"("origin":1,)"), ErrBadHeader},
      {"origin null", withOrigin(R"("origin":null,)"), ErrBadHeader},
      {"origin missing", withOrigin(""), ErrBadHeader},
      {"file identity with an extra member",
       kLocalLine.substr(0, kLocalLine.size() - 1) + R"(,"file":{"dev":1,"ino":2,"ctime":3,"x":4}})" + "\n",
       ErrBadHeader},
      {"file identity of a wrong type", kLocalLine.substr(0, kLocalLine.size() - 1) + R"(,"file":{"dev":"1"}})" + "\n",
       ErrBadHeader},
      {"torn last record", H + rec(0, fp('a')) + R"({"i":1,"fp":")" + fp('b'), {}, (H + rec(0, fp('a'))).size(),
       {{0, fp('a')}}},
      {"blank lines skipped", H + "\n  \t\r\n" + R"({"i":2,"fp":")" + fp('c') + "\"}\n\n", {}, 0, {{2, fp('c')}}},
      {"header keys in other case", R"({"V":1,"FILEID")" + kLocalLine.substr(15) + "\n", {}},
      {"record keys in other case, unknown members ignored",
       H + R"({"I":1,"Fp":")" + fp('d') + R"(","later":[1,2]})" + "\n", {}, 0, {{1, fp('d')}}},
      {"text that is not JSON", H + "garbage\n" + R"({"i":0,"fp":")" + fp('a') + "\"}\n", {}, 0, {{0, fp('a')}},
       "", "", true},
      {"a JSON array", H + "[1]\n", {}, 0, {}, "", "", true},
      {"an index of the wrong type", H + R"({"i":"1","fp":")" + fp('a') + "\"}\n", {}, 0, {}, "", "", true},
      {"a fraction as index", H + R"({"i":1.5,"fp":")" + fp('a') + "\"}\n", {}, 0, {}, "", "", true},
      {"same fingerprint twice",
       H + R"({"i":3,"fp":")" + fp('a') + "\"}\n" + R"({"i":3,"fp":")" + fp('a') + "\"}\n", {}, 0, {{3, fp('a')}}},
      {"another fingerprint for the index keeps the first",
       H + R"({"i":3,"fp":")" + fp('a') + "\"}\n" + R"({"i":3,"fp":")" + fp('a') + "\"}\n" + R"({"i":3,"fp":")" +
           fp('b') + "\"}\n",
       {}, 0, {{3, fp('a')}}, "", "", true},
      {"index equal to the chunk count", H + R"({"i":4,"fp":")" + fp('a') + "\"}\n", {}, 0, {}, "", "", true},
      {"negative index", H + R"({"i":-1,"fp":")" + fp('a') + "\"}\n", {}, 0, {}, "", "", true},
      {"31-character fingerprint", H + R"({"i":0,"fp":")" + std::string(31, 'a') + "\"}\n", {}, 0, {}, "", "",
       true},
      {"33-character fingerprint", H + R"({"i":0,"fp":")" + std::string(33, 'a') + "\"}\n", {}, 0, {}, "", "",
       true},
      {"failed then queued", H + R"({"state":"failed","code":"server"})" "\n" R"({"state":"queued"})" "\n", {}},
      {"paused then failed", H + R"({"state":"paused"})" "\n" R"({"state":"failed","code":"upload_failed"})" "\n",
       {}, 0, {}, "failed", "upload_failed"},
      {"failed then paused", H + R"({"state":"failed","code":"server"})" "\n" R"({"state":"paused"})" "\n", {}, 0,
       {}, "paused", ""},
      {"unknown state", H + R"({"state":"paused"})" "\n" R"({"state":"running"})" "\n", {}, 0, {}, "paused", "",
       true},
      {"empty record", H + "{}\n", {}, 0, {}, "", "", true},
      {"null index is a state record", H + R"({"i":null,"fp":")" + fp('a') + "\"}\n", {}, 0, {}, "", "", true},
      // Confirmed bytes ride on state records; a file without them (as
      // every file was before) confirms nothing.
      {"confirmed bytes of a pause", H + rec(0, fp('a')) + R"({"state":"paused","confirmed":4194304})" "\n", {}, 0,
       {{0, fp('a')}}, "paused", "", false, 4194304},
      {"a resume keeps them, a later count replaces them",
       H + R"({"state":"paused","confirmed":4194304})" "\n" R"({"state":"queued"})" "\n" +
           R"({"state":"failed","code":"server","confirmed":8388608})" "\n",
       {}, 0, {}, "failed", "server", false, 8388608},
      {"the whole file confirmed", H + R"({"state":"queued","confirmed":12582913})" "\n", {}, 0, {}, "", "", false,
       12582913},
      {"more than the file", H + R"({"state":"paused","confirmed":4194304})" "\n" +
           R"({"state":"paused","confirmed":12582914})" "\n",
       {}, 0, {}, "paused", "", true, 4194304},
      {"negative", H + R"({"state":"paused","confirmed":-1})" "\n", {}, 0, {}, "", "", true},
      {"not a number", H + R"({"state":"paused","confirmed":"4194304"})" "\n", {}, 0, {}, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.contents);
    if (c.err) {
      EXPECT_THAT(ErrOf(r), IsErr(c.err));
      continue;
    }
    ASSERT_OK(r);
    // The first half of the result is the number of bytes up to the end of the last complete line.
    // For the torn record that is the header plus record 0, so the caller knows where to cut;
    // skipped and damaged lines still count, being complete.
    EXPECT_EQ(r->first, c.valid ? c.valid : c.contents.size());
    EXPECT_EQ(r->second.Header, localHeader());
    EXPECT_EQ(r->second.Sent, c.sent);
    // The table names the state as a record does; "" for none.
    EXPECT_EQ(r->second.State, c.state.empty() ? SavedState::Queued : SavedStateNamed(c.state).value_or(SavedState{-1}));
    EXPECT_EQ(r->second.Code, c.code);
    EXPECT_EQ(r->second.Damaged, c.damaged);
    EXPECT_EQ(r->second.Confirmed, c.confirmed);
  }
}

// --- open and append ---------------------------------------------------------

TEST(JobFile, OpenCutsTornTailAndAppendsAfterIt) {
  TempDir t;
  const std::string path = jobPath(t.path(), kFileID);
  const std::string good = kLocalLine + "\n" + R"({"i":0,"fp":")" + fp('a') + "\"}\n";
  // A record broken off inside its fingerprint, as an interrupted write leaves it.
  writeRaw(path, good + R"({"i":1,"fp":"bbbb)");

  auto f = openJobFile(t.path(), kFileID);
  ASSERT_OK(f);
  // The file is already cut when openJobFile returns, before anything is appended. Without the
  // cut, the new record would be glued to the fragment and both would form one unparsable line.
  EXPECT_EQ(readRaw(path), good);
  ASSERT_OK((*f)->append({.Index = 1, .Fingerprint = fp('b')}));
  EXPECT_EQ(readRaw(path), good + R"({"i":1,"fp":")" + fp('b') + "\"}\n");

  auto parsed = parse(readRaw(path));
  ASSERT_OK(parsed);
  // Damaged stays false, so an interrupted write followed by a reopen leaves no trace: chunk 1 is
  // simply recorded once, with the fingerprint appended after the cut.
  EXPECT_FALSE(parsed->second.Damaged);
  EXPECT_THAT(parsed->second.Sent, ElementsAre(Pair(0, fp('a')), Pair(1, fp('b'))));
}

TEST(JobFile, OpenFailures) {
  TempDir t;
  // Nothing has been created yet, so the read fails. The message is the queue's own, while the
  // cause underneath can still be matched as ErrNotExist.
  Err e = ErrOf(openJobFile(t.path(), kFileID));
  EXPECT_THAT(e.Text(), StartsWith("jobbestand lezen: "));
  EXPECT_THAT(e, IsErr(fs::ErrNotExist));

  // Opening cuts a torn record but not a torn header: with no complete line there is nothing to
  // keep, and cutting would empty the file. It reports ErrNoHeader and changes nothing.
  writeRaw(jobPath(t.path(), kFileID), kLocalLine);  // header without its line feed
  EXPECT_EQ(ErrOf(openJobFile(t.path(), kFileID)), ErrNoHeader);
  EXPECT_EQ(readRaw(jobPath(t.path(), kFileID)), kLocalLine);  // left as it was

  // The id becomes part of a path, so one that is not in the id format is refused as an invalid
  // job.
  EXPECT_THAT(ErrOf(openJobFile(t.path(), "../../etc/passwd")), IsErr(ErrInvalidJob));
}

TEST(JobFile, AppendIsOnDiskWhenItReturns) {
  TempDir t;
  auto f = createJobFile(t.path(), localHeader());
  ASSERT_OK(f);
  const std::string path = jobPath(t.path(), kFileID);
  struct Case {
    Record rec;
    std::string line;
  };
  // Members that are not set are left out of the line, so a state record has no "i" or "fp". Index
  // 0 is a real chunk and must be written, which means that unset has to be something other than
  // zero.
  const Case cases[] = {
      {{.Index = 0, .Fingerprint = fp('0')}, R"({"i":0,"fp":")" + fp('0') + "\"}"},
      {{.State = "paused"}, R"({"state":"paused"})"},
      {{.State = "queued"}, R"({"state":"queued"})"},
      {{.State = "failed", .Code = "source_changed"}, R"({"state":"failed","code":"source_changed"})"},
  };
  std::string expect = kLocalLine + "\n";
  for (const auto& c : cases) {
    ASSERT_OK((*f)->append(c.rec));
    expect += c.line + "\n";
    EXPECT_EQ(readRaw(path), expect);  // read through a descriptor of its own
  }

  ASSERT_OK((*f)->close());
  // After close, append reports an error of its own and writes nothing, as the final comparison
  // shows. Closing twice is allowed, so clean-up code need not track whether the file was closed
  // before.
  EXPECT_EQ((*f)->append({.State = "paused"}), ErrJobFileClosed);
  EXPECT_OK((*f)->close());
  EXPECT_EQ(readRaw(path), expect);
}

TEST(JobFile, ConcurrentAppendsWriteWholeLines) {
  TempDir t;
  Header h = localHeader();
  // The header has to cover the indices used below: an index at or past the chunk count marks the
  // file as damaged, and the count must agree with the size for the job to be created at all.
  h.Size = 400 * kistcrypto::ChunkSize;
  h.Chunks = 400;
  auto f = createJobFile(t.path(), h);
  ASSERT_OK(f);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Worker w writes indices w*100 to w*100+99, so the four ranges do not overlap and together
      // fill 0 to 399. Interleaved bytes would show up as damaged lines, a lost line as fewer than
      // 400 entries.
      for (int i = 0; i < 100; ++i) EXPECT_OK((*f)->append({.Index = w * 100 + i, .Fingerprint = fp('a' + w)}));
    });
  }
  for (auto& th : threads) th.join();
  auto parsed = parse(readRaw(jobPath(t.path(), kFileID)));
  ASSERT_OK(parsed);
  EXPECT_FALSE(parsed->second.Damaged);
  EXPECT_EQ(parsed->second.Sent.size(), 400u);
}

TEST(JobFile, FailedAppendLeavesNoPartialLine) {
  TempDir t;
  auto f = createJobFile(t.path(), localHeader());
  ASSERT_OK(f);
  const std::string path = jobPath(t.path(), kFileID);

  // A file size limit a few bytes past the header cuts the next line short.
  struct sigaction ign{}, old{};
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which append can report.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tight = saved;
  // The header line, its line feed and 10 bytes more. A record for index 0 takes 48 bytes with its
  // line feed, so the write starts but cannot finish. Only the soft limit is lowered, which lets
  // the process raise it again. The limit holds for the whole process, so it is put back straight
  // after the append, before any check can leave the test.
  tight.rlim_cur = kLocalLine.size() + 1 + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  Err e = (*f)->append({.Index = 0, .Fingerprint = fp('a')});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_THAT(e.Text(), StartsWith("jobbestand schrijven: "));
  // The partial line was taken back, so the file ends in a line feed again. The same open job file
  // then accepts the next record; leftover bytes would have merged with it and set the damage
  // flag.
  EXPECT_EQ(readRaw(path), kLocalLine + "\n");
  ASSERT_OK((*f)->append({.Index = 1, .Fingerprint = fp('b')}));
  auto parsed = parse(readRaw(path));
  ASSERT_OK(parsed);
  EXPECT_FALSE(parsed->second.Damaged);
  EXPECT_THAT(parsed->second.Sent, ElementsAre(Pair(1, fp('b'))));
}

// --- the directory -----------------------------------------------------------

TEST(JobDir, MissingIsEmptyUnlistableIsAnError) {
  TempDir t;
  // A queue folder that does not exist yet is the normal first start and gives two empty lists. A
  // path that exists but cannot be listed is an error, so that lost access is not mistaken for an
  // empty queue.
  auto r = LoadDir(t / "nothing");
  ASSERT_OK(r);
  EXPECT_THAT(r->Jobs, IsEmpty());
  EXPECT_THAT(r->Unreadable, IsEmpty());

  writeRaw(t / "file", "");
  EXPECT_THAT(ErrOf(LoadDir(t / "file")).Text(), StartsWith("wachtrij lezen: "));
}

TEST(JobDir, LoadsJobsInAddedOrderAndNamesUnreadableFiles) {
  TempDir t;
  const std::string dir = t / "queue";
  // createJobFile makes the folder on the first call, so these calls have to come before the raw
  // writes below, which make no folders.
  auto job = [&](const std::string& id, const char* added) {
    Header h = localHeader();
    h.FileID = id;
    h.AddedAt = *Time::Parse(added);
    EXPECT_OK(createJobFile(dir, h)) << id;
  };
  // Added at 09:00 UTC, 08:00 UTC (written with another offset) and twice
  // at 10:00 UTC, where the name decides.
  job("cccccccc-0000-4000-8000-000000000000", "2024-05-01T09:00:00Z");
  job("dddddddd-0000-4000-8000-000000000000", "2024-05-01T10:00:00+02:00");
  job("bbbbbbbb-0000-4000-8000-000000000000", "2024-05-01T10:00:00Z");
  job("aaaaaaaa-0000-4000-8000-000000000000", "2024-05-01T10:00:00Z");

  const std::string other = "eeeeeeee-0000-4000-8000-000000000000.job";
  std::string line = kLocalLine + "\n";
  // The header is valid by itself, but its id does not match the file name. Loading it would give
  // a job whose records go to a different path from the one it was read from.
  writeRaw(fs::Join(dir, other), line);  // its header names kFileID
  writeRaw(fs::Join(dir, "ffffffff-0000-4000-8000-000000000000.job"), "not json\n");
  writeRaw(fs::Join(dir, "99999999-0000-4000-8000-000000000000.job"), kLocalLine);  // no line feed
  // Ignored: upper-case name, temporary file, other names, a folder.
  writeRaw(fs::Join(dir, "0B1E9A6C-4A3F-4C1E-9A77-5D2F6C1B8E01.job"), line);
  writeRaw(fs::Join(dir, ".tmp-Xy12ab"), line);
  writeRaw(fs::Join(dir, "notes.txt"), "x");
  writeRaw(fs::Join(dir, std::string(kFileID) + ".job.bak"), line);
  ASSERT_OK(fs::MkdirAll(fs::Join(dir, "12345678-0000-4000-8000-000000000000.job")));

  auto r = LoadDir(dir);
  ASSERT_OK(r);
  std::vector<std::string> ids;
  for (const auto& j : r->Jobs) ids.push_back(j.Header.FileID);
  // Sorted by moment, not by the written text: 10:00+02:00 is 08:00 UTC and comes before 09:00Z,
  // although its text sorts after it. The two jobs at 10:00Z are ordered by id, whatever order
  // they were created in.
  EXPECT_THAT(ids, ElementsAre("dddddddd-0000-4000-8000-000000000000", "cccccccc-0000-4000-8000-000000000000",
                               "aaaaaaaa-0000-4000-8000-000000000000", "bbbbbbbb-0000-4000-8000-000000000000"));
  // Sorted by name, with the .job ending kept. The ignored entries, the folder with a job's name
  // among them, appear in neither list.
  EXPECT_THAT(r->Unreadable, ElementsAre("99999999-0000-4000-8000-000000000000.job", other,
                                         "ffffffff-0000-4000-8000-000000000000.job"));
  EXPECT_EQ(readRaw(fs::Join(dir, other)), line);  // left untouched
}

// Entries under a job file's name that are not the queue's own files are
// named unreadable without being read or followed, and the real jobs
// beside them still load. A FIFO used to block loading forever.
TEST(JobDir, EntriesThatAreNotRegularFilesAreUnreadable) {
  TempDir t;
  const std::string dir = t / "queue";
  Header h = localHeader();
  ASSERT_OK(createJobFile(dir, h));
  const std::string real = jobPath(dir, h.FileID);
  // A valid job file elsewhere, reached through a link: never followed.
  Header elsewhere = localHeader();
  elsewhere.FileID = "abababab-0000-4000-8000-000000000000";
  ASSERT_OK(createJobFile(t / "elsewhere", elsewhere));
  const std::string fifo = "f1f0f1f0-0000-4000-8000-000000000000.job";
  const std::string zero = "d0d0d0d0-0000-4000-8000-000000000000.job";
  const std::string link = elsewhere.FileID + ".job";
  const std::string big = "b1b1b1b1-0000-4000-8000-000000000000.job";
  // No process has this FIFO open for writing, so a plain blocking open for reading would wait
  // here without end. The type has to be established without such an open.
  ASSERT_EQ(::mkfifo(fs::Join(dir, fifo).c_str(), 0600), 0);
  // Reading through this link would never reach an end of file, so a loader that follows it would
  // not finish either.
  ASSERT_EQ(::symlink("/dev/zero", fs::Join(dir, zero).c_str()), 0);
  ASSERT_EQ(::symlink(jobPath(t / "elsewhere", elsewhere.FileID).c_str(), fs::Join(dir, link).c_str()), 0);
  {
    // A valid header, then a sparse gap past any job file's size.
    Header bh = localHeader();
    bh.FileID = big.substr(0, 36);
    ASSERT_OK(createJobFile(dir, bh));
    // truncate extends the file to one byte over 256 MiB without storing the gap. The header line
    // is still valid, so it is the size that makes this file unreadable.
    ASSERT_EQ(::truncate(fs::Join(dir, big).c_str(), (int64_t{256} << 20) + 1), 0);
  }

  auto r = LoadDir(dir);
  ASSERT_OK(r);
  ASSERT_EQ(r->Jobs.size(), 1u);
  EXPECT_EQ(r->Jobs[0].Header.FileID, h.FileID);
  // The four names in sorted order: abab, b1b1, d0d0, f1f0. The one regular job is loaded in spite
  // of them.
  EXPECT_THAT(r->Unreadable, ElementsAre(link, big, zero, fifo));

  // Opening a job for appending refuses a link too, even to a valid file.
  EXPECT_THAT(ErrOf(openJobFile(dir, elsewhere.FileID)), IsErr(fs::ErrNotRegular));
  // The first 36 characters are the id without its .job ending, which is what openJobFile takes.
  // It has to return for the FIFO as well, not wait for a writer.
  EXPECT_THAT(ErrOf(openJobFile(dir, fifo.substr(0, 36))), IsErr(fs::ErrNotRegular));
  EXPECT_OK(openJobFile(dir, h.FileID));
  EXPECT_TRUE(std::filesystem::exists(real));
}

TEST(JobDir, LoadedJobCarriesItsRecords) {
  TempDir t;
  auto f = createJobFile(t.path(), localHeader());
  ASSERT_OK(f);
  ASSERT_OK((*f)->append({.Index = 2, .Fingerprint = fp('2')}));
  // One record carries the state, its code and the confirmed bytes together. All three must come
  // back through LoadDir, next to the chunk recorded before it.
  ASSERT_OK((*f)->append({.State = "failed", .Code = "source_changed", .Confirmed = 4194304}));
  writeRaw(t / "x", "");
  auto r = LoadDir(t.path());
  ASSERT_OK(r);
  ASSERT_EQ(r->Jobs.size(), 1u);
  EXPECT_THAT(r->Jobs[0].Sent, ElementsAre(Pair(2, fp('2'))));
  EXPECT_EQ(r->Jobs[0].State, SavedState::Failed);
  EXPECT_EQ(r->Jobs[0].Code, "source_changed");
  EXPECT_EQ(r->Jobs[0].Confirmed, 4194304);
  EXPECT_FALSE(r->Jobs[0].Damaged);
}

// --- fingerprints ------------------------------------------------------------

std::string sha256sumPrefix(const std::string& path) {
  // sha256sum prints 64 hex digits before the file name. Those are read and the first 32 returned,
  // that is 16 of the 32 hash bytes. If the command cannot run, the result is shorter, and the
  // caller's length check stops the test before it compares anything.
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n).substr(0, 32);
}

TEST(JobFingerprint, KnownAnswers) {
  // Views the text as bytes without copying it, so the text has to outlive the span. The string
  // literals used here do.
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Checked once with sha256sum.
  EXPECT_EQ(Fingerprint(bytes("")).value(), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(Fingerprint(bytes("abc")).value(), "ba7816bf8f01cfea414140de5dae2223");

  // A sealed chunk's size of random bytes, against the system's own tool.
  TempDir t;
  std::vector<uint8_t> chunk(kistcrypto::ChunkSize + kistcrypto::TagSize);
  ASSERT_OK(RandomBytes(chunk));
  writeRaw(t / "chunk", std::string(chunk.begin(), chunk.end()));
  const std::string expect = sha256sumPrefix(t / "chunk");
  ASSERT_EQ(expect.size(), 32u);
  EXPECT_EQ(Fingerprint(chunk).value(), expect);
}

// A job that uses tags takes a sealed chunk's last 16 bytes; one without
// that header member goes on taking the SHA-256 prefix.
TEST(JobFingerprint, TheHeaderChoosesTheKind) {
  auto key = kistcrypto::DeriveFileKey(kistcrypto::BoxKey{1, 2, 3}, kFileID);
  ASSERT_OK(key);
  const std::string plain(1000, 'p');
  auto sealedText = kistcrypto::EncryptChunk(*key, kFileID, 0, true,
                                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  ASSERT_OK(sealedText);
  const std::span<const uint8_t> sealed(reinterpret_cast<const uint8_t*>(sealedText->data()), sealedText->size());
  std::string tagHex;
  // Two digits for each byte, leading zero included, so 16 tag bytes give 32 characters. That is
  // the same length as the SHA-256 prefix, which is why both kinds fit the same record format.
  for (uint8_t b : sealed.last(kistcrypto::TagSize)) tagHex += fmt::format("{:02x}", b);

  Header tagged = localHeader();
  tagged.Fingerprints = "tag";
  EXPECT_EQ(ChunkFingerprint(tagged, sealed).value(), tagHex);
  EXPECT_EQ(TagFingerprint(sealed).value(), tagHex);
  EXPECT_EQ(ChunkFingerprint(localHeader(), sealed).value(), Fingerprint(sealed).value());
  // Keeps the comparisons above meaningful: if both kinds gave the same text, choosing the wrong
  // one would go unnoticed.
  EXPECT_NE(tagHex, Fingerprint(sealed).value());

  // One byte of plaintext changed: another tag.
  std::string other = plain;
  // Flips the lowest bit of one byte, turning 'p' into 'q'. Key, file id and chunk index stay the
  // same, so the chunk differs in its content and not in its place.
  other[500] ^= 1;
  auto otherSealed = kistcrypto::EncryptChunk(*key, kFileID, 0, true,
                                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
  ASSERT_OK(otherSealed);
  EXPECT_NE(TagFingerprint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(otherSealed->data()),
                                                    otherSealed->size())).value(),
            tagHex);
  // Fewer bytes than a tag is no sealed chunk.
  EXPECT_FALSE(TagFingerprint(sealed.first(15)).has_value());
}

TEST(JobWipe, ZeroesTheBuffer) {
  // Filled with a non-zero byte, so the zeros found afterwards can only come from wipe. The
  // comparison also checks that the buffer keeps its 32 bytes and is not emptied.
  std::vector<uint8_t> key(32, 0xAB);
  wipe(key);
  EXPECT_EQ(key, std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace zelvo::queue
