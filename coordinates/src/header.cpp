/*
 * Derives a header's presence bits from its fields and merges them with the stored bits.
 */
#include "tovucoords/header.h"

namespace tovucoords {

std::uint16_t TovuHeader::derived_flags() const {
  std::uint16_t f = 0;
  // Presence counts, not value: an empty title still sets its bit.
  if (title) f |= kFlagTitle;
  if (doc_type) f |= kFlagDocType;
  if (written_at) f |= kFlagWrittenAt;
  if (size_bytes) f |= kFlagSizeBytes;
  if (aux_text_1) f |= kFlagAuxText1;
  if (aux_text_2) f |= kFlagAuxText2;
  if (!links.empty()) f |= kFlagLinks;
  return f;
}

void TovuHeader::refresh_flags() {
  flags = std::uint16_t((flags & kStoredFlagMask) | derived_flags());
}

}  // namespace tovucoords
