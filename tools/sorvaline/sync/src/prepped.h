// One fetched message on its way into the store, and the stored record
// built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atrest/seal.h"
#include "sorvaline/imap/response.h"
#include "sorvaline/spam/finding.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/verdict.h"
#include "sorvaline/sync/source.h"
#include "sorvaline/translator/translate.h"

namespace sorvaline::sync::detail {

inline constexpr std::size_t kTranslateBytes = 524288;

struct Prepped {
  std::string from, subject, date;
  std::vector<std::string> flags;  // flag texts
  translator::Translated translated;
  std::optional<std::pair<uint8_t, std::string>> rule;  // (plane, folder name)
  std::size_t bytes = 0;
  uint32_t uid = 0;
  uint8_t plane = 0;          // plane of the server folder it came from
  std::string folder;         // that folder's name
  SourceFolder src;           // that folder on its server
  std::vector<spam::Finding> findings;
  std::optional<spam::Verdict> judged;   // the verdict ladder's (none with a rule)
  std::optional<spam::Verdict> verdict;  // recorded under "spam" (Junk only)
  atrest::Bytes sealed;                  // the record body with a null "spam", sealed
  std::size_t body_size = 0;             // that body's length before sealing
  spam::Tokens train_tokens;             // subject, a line feed and the text, tokenized
};

Prepped prep_message(imap::FetchData&& d, uint8_t plane, const SourceFolder& src);

// The record's "subject" and "date" as the envelope gives them.
std::string envelope_subject(const imap::Envelope& e);
std::string envelope_date(const imap::Envelope& e);

// The record body: compact JSON, keys in ascending order.
std::string record_body(const Prepped& p, const std::string& account);
// The same written over `out`, keeping its memory.
void record_body_into(std::string& out, const Prepped& p, const std::string& account);

// \Recent (any letter case): a flag of the session, not of the message;
// it is never stored.
bool is_recent(std::string_view flag);

}  // namespace sorvaline::sync::detail
