// zelvo-desktop: the program. The desktop host joins here when it exists.
#include <iostream>

#include "entry/entry.h"

int main(int argc, char** argv) { return zelvo::entry::Main(argc, argv, nullptr, std::cout, std::cerr); }
