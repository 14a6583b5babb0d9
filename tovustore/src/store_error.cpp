/*
 * Turns a store failure into the general error type, whose message is the prefixed display text,
 * and into a debug text that wraps the quoted message in the kind's name.
 */
#include "tovustore/store_error.h"

#include "base/debug_form.h"
#include "base/os_error.h"

namespace tovustore::durable {

StoreError StoreError::os(int err) { return io(base::os_error(err)); }

StoreError::operator core::Error() const {
  core::ErrorKind k = cause;
  // A cause other than `other` is kept as it is, and only without one does the kind decide:
  // Corrupt with cause `other` gives corrupt, but Io with cause denied gives denied, though its
  // text still begins "io: ".
  if (k == core::ErrorKind::other) {
    switch (kind) {
      case StoreErrorKind::Io: k = core::ErrorKind::io; break;
      case StoreErrorKind::Corrupt: k = core::ErrorKind::corrupt; break;
      case StoreErrorKind::Denied: k = core::ErrorKind::denied; break;
    }
  }
  return core::Error{display(), k};
}

std::string StoreError::display() const {
  switch (kind) {
    case StoreErrorKind::Io: return "io: " + text;
    case StoreErrorKind::Corrupt: return "corrupt: " + text;
    case StoreErrorKind::Denied: return "no portal: " + text;
  }
  // Reached only by a kind outside the three cases, whose text then goes without a prefix.
  return text;
}

std::string StoreError::debug() const {
  std::string out;
  switch (kind) {
    case StoreErrorKind::Io: out = "Io("; break;
    case StoreErrorKind::Corrupt: out = "Corrupt("; break;
    case StoreErrorKind::Denied: out = "Denied("; break;
  }
  return out + base::debug_quote(text) + ")";
}

}  // namespace tovustore::durable
