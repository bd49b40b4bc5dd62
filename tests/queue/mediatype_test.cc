/*
 * Checks how a file's media type is found from its extension. A table in mime.types format is laid
 * over a built-in one, so lookups try the loaded lines first and fall back to the built-in types.
 * The first test controls both sides through a temporary directory, the second checks how a type
 * is reduced to its bare form, and the last goes through whole paths and depends on the table
 * installed on the machine.
 */
#include "queue/mediatype.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace zelvo::queue {
namespace {

using zelvo::testing::TempDir;

TEST(MediaTypes, TableFileOverBuiltin) {
  TempDir t;
  // The stream is a temporary, destroyed at the end of this statement, so the table is flushed and
  // closed before Load reads it.
  std::ofstream(t / "mime.types") << "# media types\n"
                                     "application/x-demo\tdemo DEM\n"
                                     "Text/X-Up;charset=utf-8   up\n"
                                     "image/x-none\n"
                                     "text/first dup\n"
                                     "text/second dup\n"
                                     "application/x-note note # not an extension\n"
                                     "text/x-override txt\n"
                                     "#text/x-hidden hidden\n";
  MediaTypes m = MediaTypes::Load(t / "mime.types");
  // No such file exists in the fresh directory, so this one answers from the built-in types alone.
  MediaTypes builtin = MediaTypes::Load(t / "missing.types");
  struct Case {
    const char* ext;
    const char* fromFile;
    const char* fallback;
  };
  const Case cases[] = {
      {".demo", "application/x-demo", ""},
      {".DEM", "application/x-demo", ""},   // as the table has it
      {".Demo", "application/x-demo", ""},  // then in lower case
      {".up", "text/x-up", ""},             // bare: lower case, no parameters
      {".dup", "text/second", ""},          // the later line wins
      {".note", "application/x-note", ""},
      {".not", "", ""},
      {".hidden", "", ""},
      {".txt", "text/x-override", "text/plain"},
      {".TXT", "text/x-override", "text/plain"},
      {".pdf", "application/pdf", "application/pdf"},  // only built in
      {".", "", ""},
      {"", "", ""},
      {"demo", "", ""},
  };
  // Each extension is looked up in both tables: ".TXT" gives text/x-override with the file and
  // text/plain without it.
  for (const auto& c : cases) {
    EXPECT_EQ(m.ByExtension(c.ext), c.fromFile) << c.ext;
    EXPECT_EQ(builtin.ByExtension(c.ext), c.fallback) << c.ext;
  }
}

TEST(MediaTypes, BareType) {
  EXPECT_EQ(bareType("text/plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(bareType(" Image/PNG "), "image/png");
  // Parameters with no type before them leave an empty string.
  EXPECT_EQ(bareType("; charset=utf-8"), "");
}

TEST(MediaTypes, PathsUnderTheSystemTable) {
  // The .srt row needs the system table, so without one the test is skipped, not failed.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no system table (package media-types)";
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/home/anna/verslag.pdf", "application/pdf"},
      {"/home/anna/ondertitels.srt", "text/plain"},   // in the system table only
      {"/home/anna/opname.AMR", "audio/amr"},         // listed upper-case, type lowered
      {"/home/anna/archief.tar.gz", "application/gzip"},
      {"/home/anna/README", ""},
      {"/home/anna.pdf/README", ""},  // the dot must be in the last element
      {"/home/anna/leeg.", ""},
      {"/home/anna/x.geen-bekende-extensie", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeOf(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace zelvo::queue
