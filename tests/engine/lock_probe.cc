// Starts an engine on the data directory given as the argument, prints
// "started" or the error code, then holds on until its input closes. Lets
// the tests see the data-directory lock from a second process.
#include <iostream>
#include <string>

#include "engine/engine.h"
#include "secret/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zelvo::engine::Options o;
  o.DataDir = argv[1];
  o.Secrets = zelvo::secret::NewMemory();
  o.Logger = zelvo::log::Logger::Discard();
  auto e = zelvo::engine::NewWithHooks({}, o);
  if (!e) return 3;
  zelvo::Err err = (*e)->Start(zelvo::Background());
  if (const auto* rec = zelvo::core::AsError(err)) {
    std::cout << rec->Code << std::endl;
  } else {
    std::cout << "started" << std::endl;
  }
  std::string line;
  std::getline(std::cin, line);
  return (*e)->Close(zelvo::Background()) ? 4 : 0;
}
