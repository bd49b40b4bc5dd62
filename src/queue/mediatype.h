// The table from file-name extensions to media types: the system's table
// (/etc/mime.types) over a small built-in one for when the system has none
// or lacks an entry. Types come out bare: lower case, without parameters.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace zelvo::queue {

class MediaTypes {
 public:
  // The built-in table alone.
  MediaTypes();

  // The built-in table with the entries of a file in the mime.types format
  // ("type ext ext ...", "#" comments) laid over it; a later line wins over
  // an earlier one. A file that cannot be read adds nothing.
  static MediaTypes Load(const std::string& path);

  // The bare type for an extension given with its dot (".pdf"), looked up
  // as given and then in lower case; empty when the table has none.
  std::string ByExtension(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> types_;  // ".ext" to bare type
};

// The system table, read once on first use; safe from any thread.
const MediaTypes& SystemMediaTypes();

// The media type of a path by the extension of its last element (from its
// last "."), under the system table; empty without an extension.
std::string MediaTypeOf(std::string_view path);

// "Text/Plain; charset=utf-8" becomes "text/plain".
std::string bareType(std::string_view type);

}  // namespace zelvo::queue
