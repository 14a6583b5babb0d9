// A run of slots finds every key it holds and none it does not, at every
// size around the tree's block edges and with keys spread or packed into
// one plane; the slots over it (writes and erases since the run was laid
// down) agree with an ordered map through long runs of puts, rewrites and
// erases, in lookups and in key order.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../src/slot_index.h"

using namespace tovustore::durable;

namespace {

Slot slot_of(std::uint32_t v) { return Slot::at(Place::Log, 100 + v, v); }

// `n` distinct keys, ascending: spread over the whole key space, or packed
// into one plane of consecutive coordinates as a real store holds them.
std::vector<std::uint32_t> keys_of(std::size_t n, bool packed) {
  std::map<std::uint32_t, bool> seen;
  std::mt19937 rng{std::uint32_t(n)};
  while (seen.size() < n) seen[packed ? 0x46000000u + std::uint32_t(rng() % (3 * n + 1)) : std::uint32_t(rng())] = true;
  std::vector<std::uint32_t> out;
  for (const auto& kv : seen) out.push_back(kv.first);
  return out;
}

SlotRun run_of(const std::vector<std::uint32_t>& keys) {
  SlotRun::Keys k(keys.begin(), keys.end());
  SlotRun::Slots s;
  for (std::uint32_t key : keys) s.push_back(slot_of(key));
  return SlotRun::owning(std::move(k), std::move(s));
}

bool same(const Slot* got, const Slot& want) {
  return got && got->len == want.len && got->offset() == want.offset() && got->place() == want.place();
}

}  // namespace

TEST(SlotRun, FindsWhatItHoldsAndNothingElse) {
  for (std::size_t n : {0, 1, 2, 31, 32, 33, 1023, 1024, 1025, 32 * 32 * 32 + 1, 100000}) {
    for (bool packed : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (packed ? " packed" : " spread"));
      const auto keys = keys_of(n, packed);
      const SlotRun run = run_of(keys);
      ASSERT_EQ(run.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same(run.find(keys[i]), slot_of(keys[i]))) << keys[i];
        // Just below and above: absent unless the neighbour is a key too.
        for (std::uint32_t probe : {keys[i] - 1, keys[i] + 1}) {
          const bool held = (i > 0 && keys[i - 1] == probe) || (i + 1 < n && keys[i + 1] == probe);
          if (!held) {
            ASSERT_EQ(run.find(probe), nullptr) << probe;
          }
        }
      }
      EXPECT_EQ(run.find(0) != nullptr, n > 0 && keys[0] == 0);
      EXPECT_EQ(run.find(0xFFFFFFFFu) != nullptr, n > 0 && keys.back() == 0xFFFFFFFFu);
    }
  }
}

TEST(SlotIndex, AgreesWithAnOrderedMapOverARun) {
  struct Case {
    const char* name;
    std::size_t run;  // keys laid down first, from [0, space)
    std::uint32_t space;
    int ops;
    int erase_percent;
  };
  const Case cases[] = {
      {"nothing laid down (more than a small sort takes)", 0, 20000, 40000, 20},
      {"writes over most of a run", 2000, 2500, 20000, 10},
      {"erases of the run, then puts again", 5000, 5000, 30000, 60},
      {"a large run, few writes", 60000, 200000, 3000, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::map<std::uint32_t, Slot> want;
    std::vector<std::uint32_t> laid;
    for (std::uint32_t k = 0; laid.size() < c.run; ++k)
      if (rng() % c.space < c.run) laid.push_back(k * 7);
    for (std::uint32_t k : laid) want[k] = slot_of(k);
    SlotIndex index;
    index.reset(run_of(laid));
    auto check_all = [&](int at) {
      SlotIndex::Ordered order;
      index.ordered(order);
      ASSERT_EQ(order.size(), want.size()) << at;
      auto w = want.begin();
      for (const auto& [key, slot] : order) {
        ASSERT_EQ(key, w->first) << at;
        ASSERT_TRUE(same(slot, w->second)) << at;
        ++w;
      }
      EXPECT_GE(index.size_bound(), want.size());
    };
    for (int i = 0; i < c.ops; ++i) {
      const std::uint32_t key = std::uint32_t(rng() % c.space) * 7;
      const bool live = want.count(key) == 1;
      if (int(rng() % 100) < c.erase_percent) {
        ASSERT_EQ(index.erase(key), live) << i;
        want.erase(key);
        ASSERT_EQ(index.find(key), nullptr) << i;
      } else {
        const Slot s = Slot::at(Place::Memory, 5000 + std::uint64_t(i), std::uint32_t(i), std::uint32_t(i));
        const bool moved = index.put(key, s);
        if (!live) {
          ASSERT_TRUE(moved) << i;  // a new key always moves the order
        }
        want[key] = s;
        ASSERT_TRUE(same(index.find(key), s)) << i;
      }
      if (i % 997 == 0) check_all(i);
    }
    check_all(c.ops);
    // A rewrite of a key written since moves nothing: a list taken before
    // it sees the new slot.
    for (const auto& [key, slot] : want) index.put(key, slot);
    SlotIndex::Ordered order;
    index.ordered(order);
    for (auto& [key, slot] : want) {
      slot = slot_of(key + 1);
      ASSERT_FALSE(index.put(key, slot)) << key;
    }
    for (const auto& [key, slot] : order) ASSERT_TRUE(same(slot, want.at(key))) << key;
    for (std::uint32_t k = 0; k < c.space; ++k) {
      auto w = want.find(k * 7);
      if (w == want.end()) {
        ASSERT_EQ(index.find(k * 7), nullptr) << k;
      } else {
        ASSERT_TRUE(same(index.find(k * 7), w->second)) << k;
      }
    }
  }
}
