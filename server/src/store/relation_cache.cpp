/*
 * Keeps relations per ordered pair of names in one map under one mutex. Each forget bumps a
 * generation counter, so keep drops any answer read before a change. The map is emptied whole once
 * it reaches kPairsMax entries.
 */
#include "relation_cache.h"

namespace zopiru::server {

void RelationCache::key_of(std::string& key, std::string_view a, std::string_view b) {
  // A name never holds a NUL: the pair cannot be read two ways.
  key.assign(a);
  key.push_back('\0');
  key.append(b);
}

std::optional<Relation> RelationCache::find(std::string_view a, std::string_view b) const {
  // Reused by each thread, so a lookup keeps the string's capacity from call to call.
  thread_local std::string key;
  key_of(key, a, b);
  std::lock_guard lock(mutex_);
  auto it = known_.find(key);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

uint64_t RelationCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void RelationCache::keep(std::string_view a, std::string_view b, const Relation& relation,
                         uint64_t read_at_generation) {
  std::string key;
  key_of(key, a, b);
  std::lock_guard lock(mutex_);
  if (generation_ != read_at_generation) return;
  // Clearing everything rather than evicting one entry keeps the bound with no order to track.
  if (known_.size() >= kPairsMax) known_.clear();
  known_.insert_or_assign(std::move(key), relation);
}

void RelationCache::forget(std::string_view a, std::string_view b) {
  std::string ab, ba;
  key_of(ab, a, b);
  // Keys are ordered, so (a, b) and (b, a) are separate entries, and both are dropped.
  key_of(ba, b, a);
  std::lock_guard lock(mutex_);
  ++generation_;
  known_.erase(ab);
  known_.erase(ba);
}

void RelationCache::forget_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  known_.clear();
}

}  // namespace zopiru::server
