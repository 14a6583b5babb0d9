#include "tovustore/hot_cache.h"

namespace tovustore::durable {

float HotCache::touch(std::uint32_t key) {
  auto [it, fresh] = scores_.try_emplace(key, 0.0f);
  const float old = it->second;
  const float next = old * 0.98f + 1.0f;
  auto& order = entries_.count(key) ? by_score_ : uncached_;
  if (!fresh) order.erase({old, key});
  order.insert({next, key});
  it->second = next;
  return next;
}

void HotCache::prune() {
  while (uncached_.size() > cap_) {
    scores_.erase(uncached_.begin()->second);
    uncached_.erase(uncached_.begin());
  }
}

std::optional<float> HotCache::score(std::uint32_t key) const {
  auto it = scores_.find(key);
  if (it == scores_.end()) return std::nullopt;
  return it->second;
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
    if (!v || !(s > scores_.at(*v))) {  // capacity 0 caches nothing
      prune();
      return false;
    }
    uncache(*v);
    evicted = true;
  }
  entries_.emplace(key, record);
  bytes_ += record.size();
  uncached_.erase({s, key});
  by_score_.insert({s, key});
  prune();
  return evicted;
}

void HotCache::uncache(std::uint32_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.size();
  const float s = scores_.at(key);
  by_score_.erase({s, key});
  uncached_.insert({s, key});
  entries_.erase(it);
}

void HotCache::drop(std::uint32_t key) {
  uncache(key);
  prune();
}

}  // namespace tovustore::durable
