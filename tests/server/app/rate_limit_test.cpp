// Guessing brakes: a key's window opens at its first event, refuses past its allowance until it
// ends (saying how long), and starts again after; the loose setting multiplies the allowance;
// the table of keys stays within its bound.
#include <gtest/gtest.h>

#include "memory_store.h"
#include "zopiru/server/rate_limit.h"

namespace zopiru::server {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  int64_t now = 1'000'000;
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(RateLimit, RefusesPastTheAllowanceUntilTheWindowEnds) {
  Fixture f;
  RateLimiter limiter({3, 15min}, 1, f.clock());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.refused("alice")) << i;
    limiter.count("alice");
    f.now += 1000;
  }
  auto wait = limiter.refused("alice");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 15min - 3s);
  EXPECT_FALSE(limiter.refused("bob")) << "each key its own window";
  f.now += 15 * 60 * 1000 - 3000 - 1;
  EXPECT_TRUE(limiter.refused("alice")) << "a millisecond before the end";
  f.now += 1;
  EXPECT_FALSE(limiter.refused("alice")) << "the window ended";
  limiter.count("alice");
  EXPECT_FALSE(limiter.refused("alice")) << "a new window, counted from one";
}

// Instances behind one address, sharing a store that keeps the windows, brake as one server;
// should the store fail, each brakes with its own memory rather than not at all.
TEST(RateLimit, InstancesSharingAStoreBrakeTogetherAndAloneWhenItFails) {
  Fixture f;
  testing::MemoryStore store;
  store.keep_rate_windows();
  RateLimiter one({3, 15min}, 1, f.clock());
  RateLimiter two({3, 15min}, 1, f.clock());
  one.share_through(store, "brake");
  two.share_through(store, "brake");
  EXPECT_FALSE(one.take("alice"));
  EXPECT_FALSE(two.take("alice"));
  two.count("alice");
  EXPECT_EQ(one.refused("alice"), 15min) << "three counted between the two";
  EXPECT_EQ(two.take("alice"), 15min);
  EXPECT_EQ(one.keys() + two.keys(), 0u) << "nothing kept in memory";

  store.keep_rate_windows(/*failing=*/true);
  EXPECT_FALSE(one.refused("alice")) << "its own memory has seen nothing";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(one.take("bob")) << i;
  EXPECT_EQ(one.take("bob"), 15min);
}

TEST(RateLimit, TakeCountsWhatItLetsThrough) {
  Fixture f;
  RateLimiter limiter({2, 60min}, 1, f.clock());
  EXPECT_FALSE(limiter.take("10.0.0.1"));
  EXPECT_FALSE(limiter.take("10.0.0.1"));
  EXPECT_TRUE(limiter.take("10.0.0.1"));
  EXPECT_TRUE(limiter.take("10.0.0.1")) << "a refusal is not counted, and still refused";
}

TEST(RateLimit, LooseLimitsMultiplyTheAllowance) {
  Fixture f;
  RateLimiter limiter({2, 60min}, 100, f.clock());
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(limiter.take("127.0.0.1")) << i;
  EXPECT_TRUE(limiter.take("127.0.0.1"));
}

TEST(RateLimit, TableOfKeysStaysBounded) {
  Fixture f;
  RateLimiter limiter({5, 1min}, 1, f.clock(), 3);
  for (const char* key : {"a", "b", "c"}) limiter.count(key);
  EXPECT_TRUE(limiter.refused("d")) << "full: a new key is refused";
  EXPECT_FALSE(limiter.refused("a")) << "known keys go on";
  f.now += 60 * 1000;
  EXPECT_FALSE(limiter.take("d")) << "ended windows are swept for it";
  EXPECT_EQ(limiter.keys(), 1u);
}

TEST(RateLimit, AddressKeys) {
  EXPECT_EQ(address_key("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(address_key("2001:db8:1:2:3:4:5:6"), "2001:0db8:0001:0002::/64");
  EXPECT_EQ(address_key("2001:db8:1:2::9"), address_key("2001:db8:1:2:ffff::1"));
  EXPECT_EQ(address_key("::ffff:192.0.2.1"), "192.0.2.1");
}

}  // namespace
}  // namespace zopiru::server
