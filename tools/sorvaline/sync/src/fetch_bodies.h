// The bodies of a folder's new messages, fetched in batches under a byte
// budget: over the run's session alone, or over it and a second session
// to the same server, each FETCH taking the next batch. Every batch gets
// its run of preparer slots before its FETCH starts, so the messages are
// filed in the order one session would have brought them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "steps.h"

namespace sorvaline::sync::detail {

constexpr std::size_t kUnknownSize = 1u << 20;  // a message whose size the server did not say
constexpr std::size_t kMaxBatch = 2000;         // messages per FETCH

// One message to fetch: its UID (or sequence number) and announced size.
struct FetchWant {
  uint32_t id;
  std::optional<uint32_t> size;
};

// Groups the wanted messages so that the bodies of one FETCH stay under the
// budget; a message larger than the budget is fetched alone.
std::vector<std::vector<FetchWant>> fetch_batches(const std::vector<FetchWant>& wants, std::size_t budget);

// "3,5:9,12" for ascending ids.
std::string range_text(const std::vector<uint32_t>& ids);

// The folder as this run's session SELECTed it.
struct SelectedFolder {
  const PlanRow& row;
  SourceFolder src;
  bool by_uid = true;
};

struct BodiesFetched {
  std::size_t taken = 0;              // messages handed to the preparer
  std::optional<std::string> error;   // the run's session failed; later batches were not fetched
  // Asked for in a FETCH, yet not handed over: no usable answer came for
  // them (the FETCH ended, or failed, without them). Ascending per batch.
  std::vector<uint32_t> unanswered;
};

// Fetches every wanted message's body into the preparer. The second
// session is used when the folder has more than one batch and UIDs name
// the messages; whatever it does not finish is fetched on `s`.
BodiesFetched fetch_bodies(imap::Session& s, ExtraSession& extra, const RunContext& ctx, const SelectedFolder& f,
                           const std::vector<FetchWant>& wants, Preparer& prep);

}  // namespace sorvaline::sync::detail
