// tovucoords::TovuHeader: the plain header stored in front of every record
// body. Headers are never sealed, so titles, kinds, sizes and times stay
// readable without the at-rest key. Copying a header clones every field.
//
// Plain value; thread-safe like any value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovucoords/czyx.h"

namespace tovucoords {

// Bits of TovuHeader::flags. Derived bits say which fields are present and
// are recomputed from the fields; stored bits are kept as the writer set them.
inline constexpr std::uint16_t kFlagTitle = 0x0001;
inline constexpr std::uint16_t kFlagDocType = 0x0002;
inline constexpr std::uint16_t kFlagWrittenAt = 0x0004;
inline constexpr std::uint16_t kFlagSizeBytes = 0x0008;
inline constexpr std::uint16_t kFlagRecord = 0x0010;  // stored
inline constexpr std::uint16_t kFlagAuxText1 = 0x0020;
inline constexpr std::uint16_t kFlagAuxText2 = 0x0040;
inline constexpr std::uint16_t kFlagLinks = 0x0080;
inline constexpr std::uint16_t kStoredFlagMask = 0xFF10;
// The desktop program marks its own directory-listing records with this bit.
inline constexpr std::uint16_t kFlagListing = 0x0400;

struct TovuHeader {
  std::optional<std::string> title;          // tag 1
  std::optional<std::string> doc_type;       // tag 2
  std::optional<std::uint64_t> written_at;   // tag 3, seconds since the epoch
  std::optional<std::uint64_t> size_bytes;   // tag 4, body length before sealing
  std::optional<std::string> aux_text_1;     // tag 5
  std::optional<std::string> aux_text_2;     // tag 6
  std::vector<Czyx> links;                   // tag 7
  std::uint64_t aux_num_1 = 0;               // tag 8, 0 = not set
  std::uint64_t aux_num_2 = 0;               // tag 9, 0 = not set
  std::optional<std::uint64_t> aux_opt_1;    // tag 10
  std::optional<std::uint64_t> aux_opt_2;    // tag 11
  std::uint16_t flags = 0;                   // tag 12, written when a stored bit is set
  std::uint16_t aux_code = 0;                // tag 14, 0 = not set
  std::uint64_t stamp = 0;                   // tag 15, sequence number of the store write

  // The presence bits the current fields call for.
  std::uint16_t derived_flags() const;
  // flags = (flags & kStoredFlagMask) | derived_flags().
  void refresh_flags();

  bool operator==(const TovuHeader&) const = default;
};

}  // namespace tovucoords
