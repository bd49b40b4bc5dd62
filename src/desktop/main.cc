// zelvo-desktop: the program.
#include <iostream>

#include "desktop/host.h"
#include "entry/dist.h"
#include "entry/entry.h"
#include "entry/icons.h"

namespace {

// A name that is not embedded gives an empty view, not an error, so main goes on without that
// icon.
std::string_view icon(const char* name) {
  const zelvo::FileTreeEntry* f = zelvo::embedded::iconFiles().File(name);
  return f ? f->data : std::string_view();
}

}  // namespace

int main(int argc, char** argv) {
  zelvo::entry::Program prog;
  // Runs only if Main calls it, whereas the icons below are looked up before Main starts.
  prog.Host = [](const zelvo::entry::AppConfig& cfg) { return zelvo::desktop::Run(cfg); };
  prog.Dist = [] { return zelvo::frontend::Dist(); };
  prog.PlatformProblem = zelvo::entry::platformProblem;
  prog.Icon = icon("zelvo-256.png");
  prog.TrayIcon = icon("tray-64.png");
  prog.TrayTemplate = icon("tray-template-44.png");
  return zelvo::entry::Main(argc, argv, prog, std::cout, std::cerr);
}
