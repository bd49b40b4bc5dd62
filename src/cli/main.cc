// zelvo: the program.
#include "cli/cli.h"

int main(int argc, char** argv) { return zelvo::cli::Main(argc, argv); }
