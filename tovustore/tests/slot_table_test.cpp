// The store's slot table agrees with an ordered map through long runs of
// puts, rewrites and erases (growth, probe runs that wrap, erases that
// shift entries back) and keeps its entries dense.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../src/slot_table.h"

using tovustore::durable::SlotTable;

TEST(SlotTable, AgreesWithAnOrderedMap) {
  struct Case {
    const char* name;
    std::uint32_t key_space;  // keys drawn from [0, key_space) spread by a multiplier
    int ops;
    int erase_percent;
    int check_every;  // ops between full comparisons
  };
  const Case cases[] = {
      {"few keys, many rewrites", 40, 20000, 30, 97},
      {"growth, rare erases", 200000, 150000, 5, 15013},
      {"as many erases as puts", 5000, 60000, 50, 997},
      {"keys that share their home buckets", 1u << 20, 40000, 40, 1999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    SlotTable<std::uint64_t> t;
    std::map<std::uint32_t, std::uint64_t> want;
    for (int i = 0; i < c.ops; ++i) {
      std::uint32_t key = std::uint32_t(rng() % c.key_space);
      // Multiples of a large power of two land in few buckets.
      key = c.key_space == (1u << 20) ? key << 12 : key * 2654435761u;
      if (int(rng() % 100) < c.erase_percent) {
        ASSERT_EQ(t.erase(key), want.erase(key) == 1) << i;
        ASSERT_EQ(t.find(key), nullptr) << i;
      } else {
        const bool fresh = want.find(key) == want.end();
        ASSERT_EQ(t.put(key, std::uint64_t(i)), fresh) << i;
        want[key] = std::uint64_t(i);
      }
      if (i % c.check_every == 0 || i == c.ops - 1) {
        ASSERT_EQ(t.size(), want.size());
        std::map<std::uint32_t, std::uint64_t> seen(t.begin(), t.end());
        ASSERT_EQ(seen, want) << i;
        for (const auto& [k, v] : want) {
          const std::uint64_t* got = t.find(k);
          ASSERT_NE(got, nullptr) << k;
          EXPECT_EQ(*got, v);
        }
      }
    }
  }
}
