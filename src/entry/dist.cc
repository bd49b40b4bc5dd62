#include "entry/dist.h"

#include <string>

namespace zelvo::frontend {

Result<FileTree> Check(const FileTree& tree) {
  for (const char* need : {"index.html", "style.css", "js/main.js"}) {
    if (!tree.File(need)) {
      return Fail(Err::New(std::string("frontend: niet gebouwd (") + need +
                           " ontbreekt in frontend/dist; leg de bestanden van de pagina daar neer en bouw opnieuw)"));
    }
  }
  return tree;
}

}  // namespace zelvo::frontend
