#include <malloc.h>

#include <string>
#include <vector>

#include "sorvaline/cli.h"

int main(int argc, char** argv) {
  // A sync allocates and frees message-sized buffers (bodies, translations,
  // the spam scan's tables) by the thousand on several threads. Served by
  // mmap and handed back at once, every one of them is paid again in page
  // faults; a short-lived program may keep them instead.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::vector<std::string> words(argv + 1, argv + argc);
  sorvaline::Io io = sorvaline::process_io();
  return sorvaline::main(words, io);
}
