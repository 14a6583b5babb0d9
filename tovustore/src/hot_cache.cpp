#include "tovustore/hot_cache.h"

namespace tovustore::durable {

float HotCache::touch(std::uint32_t key) {
  auto [it, fresh] = scores_.try_emplace(key, 0.0f);
  const float old = it->second;
  const float next = old * 0.98f + 1.0f;
  if (entries_.count(key)) {
    by_score_.erase({old, key});
    by_score_.insert({next, key});
  }
  it->second = next;
  return next;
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
    if (!v) return false;  // capacity 0 caches nothing
    if (!(s > scores_.at(*v))) return false;
    drop(*v);
    evicted = true;
  }
  entries_.emplace(key, record);
  bytes_ += record.size();
  by_score_.insert({s, key});
  return evicted;
}

void HotCache::drop(std::uint32_t key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.size();
  by_score_.erase({scores_.at(key), key});
  entries_.erase(it);
}

}  // namespace tovustore::durable
