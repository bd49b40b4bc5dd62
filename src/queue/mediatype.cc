/*
 * Turns a file name into a media type through a hash map that starts from the compiled-in pairs
 * and is then overlaid with the system table. Loading normalises each type once, so a lookup only
 * has to find the key and copy the string out. MediaTypeOf cuts the extension from the path and
 * asks the one shared table, which does not change after it is built.
 */
#include "queue/mediatype.h"

#include <sstream>

#include "base/files.h"
#include "base/strings.h"

namespace zelvo::queue {

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

// Enough for the files people usually send, when the system table is missing.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".md", "text/markdown"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".heic", "image/heic"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
};

}  // namespace

std::string bareType(std::string_view type) {
  // Without a ';' find gives npos, and substr then keeps the whole string.
  type = type.substr(0, type.find(';'));
  const char* ws = " \t";
  size_t b = type.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = type.find_last_not_of(ws);
  return LowerASCII(type.substr(b, e - b + 1));
}

MediaTypes::MediaTypes() {
  for (const auto& [ext, type] : kBuiltin) types_.emplace(std::string(ext), std::string(type));
}

MediaTypes MediaTypes::Load(const std::string& path) {
  MediaTypes t;
  auto contents = fs::ReadFile(path);
  if (!contents) return t;
  std::istringstream lines(*contents);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // A blank line fails the extraction, so front() is reached only with at least one character.
    if (!(fields >> type) || type.front() == '#') continue;
    std::string bare = bareType(type);
    // A field such as ";x" has nothing before its parameters and would otherwise map extensions to
    // an empty type.
    if (bare.empty()) continue;
    while (fields >> ext) {
      if (ext.front() == '#') break;
      // Assignment, unlike emplace, replaces a built-in or earlier entry. The key keeps the file's
      // own case.
      t.types_["." + ext] = bare;
    }
  }
  return t;
}

std::string MediaTypes::ByExtension(std::string_view ext) const {
  // Rules out "" and a lone ".", which a name ending in a dot produces.
  if (ext.size() < 2 || ext.front() != '.') return {};
  auto it = types_.find(std::string(ext));
  // ".PDF" misses as given and is found as ".pdf"; trying the exact form first lets entries
  // differing only in case stay distinct.
  if (it == types_.end()) it = types_.find(LowerASCII(ext));
  return it == types_.end() ? std::string() : it->second;
}

const MediaTypes& SystemMediaTypes() {
  static const MediaTypes table = MediaTypes::Load(kSystemTable);
  return table;
}

std::string MediaTypeOf(std::string_view path) {
  // With no '/', npos + 1 wraps to 0 and the whole path is the name.
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  // Searching the name alone keeps a dot in a directory out: "a.d/b" has no extension, "x.tar.gz"
  // gives ".gz".
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return SystemMediaTypes().ByExtension(name.substr(dot));
}

}  // namespace zelvo::queue
