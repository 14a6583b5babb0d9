// Message translation: one raw Internet message (as an IMAP fetch returns
// it, or one message of an imported .eml or mbox file) to the kept headers,
// readable text, HTML and attachment facts that the stored mail record
// holds.
//
// Contract:
// - translate() never fails and never throws: bytes that are not a message
//   come back as a "raw" translation of themselves.
// - Every text in a Translated is valid UTF-8 (invalid input bytes are
//   replaced by U+FFFD), so serialising it cannot throw.
// - text and html hold at most kMaxBodyBytes bytes each, cut on a
//   character boundary (except on the path where the parser refuses the
//   input, which keeps all of it).
// - Thread-safe: calls on different threads share nothing but GMime's
//   process-wide tables, which are set up once on first use.
// - Time and memory are linear in the input; the input is not limited here
//   (the sync hands over at most the first 512 KiB of a message).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvaline/translator/attachment_info.h"

namespace sorvaline::translator {

// A message's headers as ordered (name, value) pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxBodyBytes = 262144;

struct Translated {
  std::string text;          // the readable text
  std::string html;          // the HTML parts joined by blank lines
  std::string content_type;  // "text/plain", "text/html" or "raw"
  HeaderList headers;        // kept headers present, in kKeptHeaders order
  std::vector<std::string> attachments;        // at most 8 names
  std::vector<AttachmentInfo> attachment_info; // same attachments, same order
};

// The kept header names, lower case, in lookup order. Only the first header
// of each name counts; every other header is dropped.
inline constexpr const char* kKeptHeaders[20] = {
    "from", "to", "cc", "subject", "date", "message-id", "in-reply-to",
    "references", "content-type", "list-id", "list-unsubscribe",
    "list-unsubscribe-post", "list-post", "list-help", "precedence",
    "x-spam-flag", "x-spam-status", "x-ms-exchange-organization-scl",
    "authentication-results", "reply-to"};

Translated translate(std::string_view raw);

// The header list as the record's "headers" object: name to value, a name
// that occurs more than once keeping its last value.
nlohmann::json headers_json(const HeaderList& headers);

// The six record keys that come from a translation: "attachment_info",
// "attachments", "content_type", "headers", "html" and "text" (a key-sorted
// object). The sync adds "bytes", "date", "flags", "from", "scan", "spam",
// "subject" and "uid"; the importer erases "attachment_info".
nlohmann::json translated_json(const Translated& t);
// The same without "html" and "text", for a writer that adds those two
// from `t` itself rather than copying them into the object.
nlohmann::json translated_head_json(const Translated& t);

}  // namespace sorvaline::translator
