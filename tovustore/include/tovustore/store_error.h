// tovustore::durable::StoreError and the result type of store operations.
//
// Kinds: Io (operating-system failures and the single-writer refusal),
// Corrupt (a damaged image or log; nothing is repaired) and Denied (the
// engine's form of the single-writer refusal). display() is the text callers
// put after their step ("flush: io: ..."); debug() is Io("...") and so on.
// Converting to core::Error keeps display() and maps the kind (io, corrupt,
// denied; busy for the single-writer refusal).
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace tovustore::durable {

enum class StoreErrorKind { Io, Corrupt, Denied };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::string text;
  // What callers outside the store branch on; `other` means "follow kind".
  // The single-writer refusal is Io (or Denied) to match its printed form,
  // but busy here.
  core::ErrorKind cause = core::ErrorKind::other;

  static StoreError io(std::string t) { return {StoreErrorKind::Io, std::move(t)}; }
  static StoreError corrupt(std::string t) { return {StoreErrorKind::Corrupt, std::move(t)}; }
  static StoreError denied(std::string t) { return {StoreErrorKind::Denied, std::move(t)}; }
  // Io holding the system's text for errno `err`.
  static StoreError os(int err);

  // "io: {}", "corrupt: {}" or "no portal: {}".
  std::string display() const;
  // Io("{}"), Corrupt("{}") or Denied("{}"), the text escaped as a string literal.
  std::string debug() const;

  // The one conversion to the code base's error: display() as the text.
  operator core::Error() const;

  bool operator==(const StoreError&) const = default;
};

// A value or a StoreError: the code base's one result template.
template <class T>
using StoreResult = core::Result<T, StoreError>;
using StoreStatus = StoreResult<void>;

}  // namespace tovustore::durable

// Return a failed StoreResult from the enclosing function.
#define STORE_TRY(expr) CORE_TRY(expr)
