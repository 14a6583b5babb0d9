/*
 * Caches the records whose keys score highest, where each touch shrinks a key's score a little and
 * adds one. A scored key sits either in by_score_, when its record is cached, or in the recency
 * list uncached_. Callers try hit first and offer the record after a miss; offer admits it,
 * evicting the lowest-scored record if full, and prune forgets the longest-unused uncached keys
 * beyond the capacity.
 */
#include "tovustore/hot_cache.h"

namespace tovustore::durable {

float HotCache::touch(std::uint32_t key) {
  auto [it, fresh] = scores_.try_emplace(key);
  Score& sc = it->second;
  const float old = sc.value;
  // Repeated touches give 1, 1.98, 2.9404 and approach 50, where the 2% decay equals the 1 added.
  const float next = old * 0.98f + 1.0f;
  if (sc.cached) {
    // Re-keyed in place: a read that hits the cache allocates nothing here.
    auto node = by_score_.extract({old, key});
    node.value().first = next;
    by_score_.insert(std::move(node));
  } else if (fresh) {
    uncached_.push_front(key);
    sc.recent = uncached_.begin();
  } else {
    uncached_.splice(uncached_.begin(), uncached_, sc.recent);
  }
  sc.value = next;
  return next;
}

void HotCache::prune() {
  while (uncached_.size() > cap_) {
    scores_.erase(uncached_.back());
    uncached_.pop_back();
  }
}

std::optional<float> HotCache::score(std::uint32_t key) const {
  auto it = scores_.find(key);
  if (it == scores_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<Bytes> HotCache::hit(std::uint32_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  touch(key);
  return it->second;
}

std::optional<std::uint32_t> HotCache::victim() const {
  if (by_score_.empty()) return std::nullopt;
  return by_score_.begin()->second;
}

bool HotCache::offer(std::uint32_t key, const Bytes& record) {
  const float s = touch(key);
  if (entries_.count(key)) return false;  // callers consult hit() first
  bool evicted = false;
  if (entries_.size() >= cap_) {
    auto v = victim();
    // A tie keeps the cached record, so equal scores do not displace each other.
    if (!v || !(s > scores_.at(*v).value)) {  // capacity 0 caches nothing
      prune();
      return false;
    }
    uncache(*v);
    evicted = true;
  }
  entries_.emplace(key, record);
  bytes_ += record.size();
  Score& sc = scores_.at(key);
  uncached_.erase(sc.recent);
  sc.cached = true;
  by_score_.insert({s, key});
  prune();
  return evicted;
}

void HotCache::uncache(std::uint32_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.size();
  Score& sc = scores_.at(key);
  // The set is searched by the exact pair, so sc.value must still be what was inserted.
  by_score_.erase({sc.value, key});
  sc.cached = false;
  uncached_.push_front(key);
  sc.recent = uncached_.begin();
  entries_.erase(it);
}

void HotCache::drop(std::uint32_t key) {
  uncache(key);
  prune();
}

}  // namespace tovustore::durable
