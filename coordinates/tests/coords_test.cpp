/*
 * Checks that an address survives the trip through key() and from_key, prints in both text forms
 * and sorts as its key does, and that refresh_flags rebuilds a header's derived bits while keeping
 * the stored ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tovucoords/tovucoords.h"

using tovucoords::Czyx;
using tovucoords::TovuHeader;

TEST(Czyx, KeyTextAndDebugForms) {
  struct Case {
    Czyx at;
    std::uint32_t key;
    const char* text;
    const char* debug;
  };
  // The second and third rows are neighbouring keys on either side of a change in c.
  const Case cases[] = {
      {{70, 0, 0, 3}, 0x46000003u, "70.0.0.3", "Czyx { c: 70, z: 0, y: 0, x: 3 }"},
      {{1, 255, 255, 255}, 33554431u, "1.255.255.255", "Czyx { c: 1, z: 255, y: 255, x: 255 }"},
      {{2, 0, 0, 0}, 33554432u, "2.0.0.0", "Czyx { c: 2, z: 0, y: 0, x: 0 }"},
      {{0, 0, 0, 0}, 0u, "0.0.0.0", "Czyx { c: 0, z: 0, y: 0, x: 0 }"},
      {{255, 255, 255, 255}, 0xFFFFFFFFu, "255.255.255.255",
       "Czyx { c: 255, z: 255, y: 255, x: 255 }"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.at.key(), k.key);
    EXPECT_EQ(Czyx::from_key(k.key), k.at);
    EXPECT_EQ(tovucoords::to_text(k.at), k.text);
    EXPECT_EQ(tovucoords::debug_text(k.at), k.debug);
  }
}

TEST(Czyx, FieldOrderIsKeyOrder) {
  std::vector<Czyx> v = {{2, 0, 0, 0}, {1, 255, 255, 255}, {1, 0, 0, 1}, {0, 9, 0, 0}, {1, 0, 1, 0}};
  std::sort(v.begin(), v.end());
  // The strict comparison needs the sample addresses to be distinct.
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1].key(), v[i].key());
  EXPECT_LT((Czyx{1, 255, 255, 255}), (Czyx{2, 0, 0, 0}));
}

TEST(TovuHeader, RefreshKeepsStoredBitsAndRecomputesDerived) {
  TovuHeader h;
  h.flags = 0xFFFF;  // every derived bit claimed, no field present
  h.refresh_flags();
  EXPECT_EQ(h.flags, 0xFF10);
  // An empty title and a zero size still count as present, so the expected flags are 0x01 | 0x08 |
  // 0x80 = 0x89.
  h.title = "";
  h.size_bytes = 0;
  h.links.push_back({1, 2, 3, 4});
  h.flags = 0;
  h.refresh_flags();
  EXPECT_EQ(h.flags, tovucoords::kFlagTitle | tovucoords::kFlagSizeBytes | tovucoords::kFlagLinks);
}
