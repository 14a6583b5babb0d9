// The store's fault table, shared by the tests of every reader of a store:
// the store API, sorvaline and the desktop program each run the same cases
// and must give the same answer in their own words.
//
// A case starts from one small data folder (id.key and a sealed store of a
// folder table and four mail messages, two in the image and two in the log
// after it, closed cleanly), changes it in one way, and says what every
// reader must then answer: that it opens as it was, that its open is
// refused (with the store error), or that one record reads as damaged
// (with the store error), never an empty answer and never "absent".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"

namespace atrest_test {

using tovucoords::Czyx;
using tovustore::durable::StoreError;

// {"index":1,"name":"INBOX"} as its one row, in the image; the folder
// table faults hit it.
inline constexpr Czyx kFolderTable{70, 0, 0, 1};

// The messages of folder 1 ("INBOX"), in key order: body
// {"subject":SUBJECT,"uid":N}, header title "m".
struct Message {
  Czyx at;
  std::string subject;
};
const std::vector<Message>& messages();
inline constexpr Czyx kImageTarget{70, 1, 1, 2};  // in the image, the one the image faults hit
inline constexpr Czyx kLogTarget{70, 1, 1, 3};    // in the log, the one the log faults hit

// Builds the fixture in `dir` (made when missing): id.key of the fixture's
// identity and the store, closed cleanly (so store.idx is there).
void build(const std::string& dir);

// The seed of the fixture's identity, as id.key holds it (64 hex digits).
std::string fixture_seed();

// The key a reader of `dir` takes: the seed in its id.key as text (64 hex
// digits), or nothing when there is none.
std::optional<std::string> seed_in(const std::string& dir);
// The at-rest key of that seed; without id.key, a freshly made one (as the
// desktop program would make).
atrest::Key key_in(const std::string& dir);

enum class Stage {
  opens,    // every record reads as it was written
  refused,  // the open fails with `error`, every file left as it was
  damaged,  // the open succeeds; reading `at` fails with `error`, the rest read right
};

struct Outcome {
  Stage stage = Stage::opens;
  std::optional<Czyx> at;  // the damaged record
  StoreError error;
  // The open after a reader met the damage and closed the store: damage
  // in the store's files is no longer hidden behind a side index, so it is
  // refused (`then_error`, what an open that reads the files says); a
  // side index that named the wrong bytes is gone, so the sound files
  // open; a sealed body that does not open is damage of that body alone,
  // which every open keeps as it is (and every read refuses).
  Stage then = Stage::opens;
  StoreError then_error;
};

struct Fault {
  const char* name;
  // Changes the built, closed store in `dir`; says what a reader must answer.
  std::function<Outcome(const std::string& dir)> apply;
  bool key_missing = false;  // id.key is gone (sorvaline is then given no key)
};
const std::vector<Fault>& faults();
// The name of faults()[i] as a test's name: letters and digits, words
// joined by "_".
std::string test_name(std::size_t i);

// Rewrites the record at `at` of the closed store in `dir` with one byte
// of its sealed body changed, the store's checksums whole: a body that no
// longer opens, as a damaged seal.
void damage_seal(const std::string& dir, Czyx at);

// How many writes of `at` the log in `dir` holds: a reader that met a
// damaged record must not have added one over it.
std::size_t log_writes_of(const std::string& dir, Czyx at);

// Every file in `dir` with its bytes, by name: what a refusal must leave.
using Files = std::map<std::string, std::string>;
Files files_of(const std::string& dir);
// The names of the files that differ between two such snapshots, one per
// line; empty when none does.
std::string changed(const Files& before, const Files& after);

}  // namespace atrest_test
