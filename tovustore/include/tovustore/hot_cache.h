// tovustore::durable::HotCache: the bounded read cache of image records.
//
// Every key read from the image or the cache has an access score (touch:
// score * 0.98 + 1 in 32-bit floating point). When full, a newly read record
// enters only if its score is strictly greater than the lowest cached score,
// whose entry then gives way. Keys that are not cached keep their score too,
// so a key read often enough gets in, but at most `cap` of them: past that
// the score of the one read longest ago is forgotten, so the memory stays
// bounded however many distinct keys are read. (Forgetting the lowest score
// instead would shut a new working set out for good: once every kept score
// is above 1, a newly read key is forgotten at once, every time.) Not
// synchronised: the store guards it with its own lock.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "tovustore/record_codec.h"

namespace tovustore::durable {

class HotCache {
 public:
  explicit HotCache(std::uint64_t cap) : cap_(cap) {}

  // A copy of the key's entry, touching its score; nothing when not cached.
  std::optional<Bytes> hit(std::uint32_t key);
  // A record read from the image: touches the key and caches a copy when
  // there is room or it outscores the victim. Returns true when that evicted
  // another entry.
  bool offer(std::uint32_t key, const Bytes& record);
  // Removes the key's entry (its score stays).
  void drop(std::uint32_t key);
  // The cached key with the lowest score.
  std::optional<std::uint32_t> victim() const;
  // score * 0.98 + 1, a missing score counting as 0.
  float touch(std::uint32_t key);

  std::optional<float> score(std::uint32_t key) const;
  // How many keys have a score (cached ones and at most cap others).
  std::uint64_t scored() const { return scores_.size(); }
  bool contains(std::uint32_t key) const { return entries_.count(key) != 0; }
  std::uint64_t size() const { return entries_.size(); }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t cap() const { return cap_; }

 private:
  struct Score {
    float value = 0;
    bool cached = false;
    std::list<std::uint32_t>::iterator recent;  // place in uncached_, when not cached
  };
  std::uint64_t cap_;
  std::uint64_t bytes_ = 0;
  std::unordered_map<std::uint32_t, Bytes> entries_;
  std::unordered_map<std::uint32_t, Score> scores_;
  // The cached keys ordered by score, so the victim is found without a walk
  // over every entry.
  std::set<std::pair<float, std::uint32_t>> by_score_;
  // The scored keys that are not cached, most recently read first.
  std::list<std::uint32_t> uncached_;

  // Moves a cached key's score among the uncached ones.
  void uncache(std::uint32_t key);
  // Forgets the uncached scores read longest ago beyond the capacity.
  void prune();
};

}  // namespace tovustore::durable
