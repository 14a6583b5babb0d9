#include <malloc.h>

#include <string>
#include <vector>

#include "sorvaline/cli.h"

int main(int argc, char** argv) {
  // A sync allocates and frees message-sized buffers (bodies, translations,
  // the spam scan's tables) by the thousand on several threads. Served by
  // mmap and handed back at once, every one of them is paid again in page
  // faults; a short-lived program may keep them instead.
  // Each thread's heap, too, is made writable whole (64 MiB) when made,
  // rather than a few pages at a time as it grows: some 1,600 mprotect
  // calls in a 10,000-message sync, each a TLB flush on every core the
  // process runs on, became about 70. Address space only; a page still
  // costs memory only once touched.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  std::vector<std::string> words(argv + 1, argv + argc);
  sorvaline::Io io = sorvaline::process_io();
  return sorvaline::main(words, io);
}
