// What the server actions need of the MIME parser: the named leaf parts of
// a message (to hand one attachment back to the user) and the decoding of
// an envelope's subject. Thread-safe; never throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sorvaline::translator {

// One leaf part of a message.
struct FetchedPart {
  std::string name;          // Content-Disposition filename, else Content-Type name (untrimmed)
  std::string content_type;  // lower-case type/subtype, text/plain when undeclared
  std::string bytes;         // body with the transfer encoding undone

  bool operator==(const FetchedPart&) const = default;
};

// The named leaf parts of a raw message, depth first in document order: a
// leaf with a non-blank file name, or an image/* leaf with a Content-Type
// name. Fails ("the message is not MIME") only when the parser refuses the
// bytes. Memory is bounded by the size of the message.
core::Result<std::vector<FetchedPart>> collect_parts(std::string_view raw);

// The subject text of an envelope's raw subject bytes: encoded words
// decoded, folds joined, unlabelled 8-bit text read as UTF-8 when valid,
// else as windows-1252. Plain ASCII comes back unchanged.
std::string decode_subject(std::string_view raw);

}  // namespace sorvaline::translator
