#include <string>
#include <vector>

#include "sorvaline/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  sorvaline::Io io = sorvaline::process_io();
  return sorvaline::main(words, io);
}
