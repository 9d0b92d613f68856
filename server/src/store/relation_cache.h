// How two accounts stand, kept in memory by a store that alone writes its database: the relay
// asks it for every envelope, and an answer from memory needs no read and never waits (the
// network's threads may ask).
//
// The store tells the cache of every change of contacts, invitations or blocks once it is
// durable (`forget`), and keeps what a read found only if no change was told since the read
// began (`keep` with the generation taken before it): a read that saw the database before a
// change never lands after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zopiru/server/store.h"

namespace zopiru::server {

class RelationCache {
 public:
  // Pairs kept at most; past it the cache starts again empty (a burst of new pairs costs reads,
  // never memory without bound).
  static constexpr std::size_t kPairsMax = 1 << 16;

  std::optional<Relation> find(std::string_view a, std::string_view b) const;
  // Taken before a read whose answer may be kept.
  uint64_t generation() const;
  void keep(std::string_view a, std::string_view b, const Relation& relation,
            uint64_t read_at_generation);
  // A change between the two (in either direction) is durable.
  void forget(std::string_view a, std::string_view b);
  // A change that may touch any pair of an account (its deletion).
  void forget_all();

 private:
  static void key_of(std::string& key, std::string_view a, std::string_view b);

  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, Relation> known_;
};

}  // namespace zopiru::server
