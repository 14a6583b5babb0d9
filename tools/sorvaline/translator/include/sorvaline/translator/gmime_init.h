// GMime keeps process-wide tables that must be set up once before any
// other GMime call. Every module that uses GMime calls this first; it is
// thread-safe and cheap after the first call. GMime is never shut down.
#pragma once

namespace sorvaline::translator {

void ensure_gmime();

}  // namespace sorvaline::translator
