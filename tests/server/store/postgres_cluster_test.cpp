// Envelopes handed from one instance to another through the database: they reach the instance
// that holds the addressee's socket in order and whole (whatever bytes their payloads hold, and
// past a notification's size), its answers come back to the envelopes they answer, and an
// envelope that nobody takes, or whose answer does not come in time, is left to its sender.
// Two clusters on one schema of the run's server stand for two instances.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "postgres_testing.h"
#include "zopiru/server/postgres_cluster.h"
#include "zopiru/server/postgres_store.h"

namespace store_testing {
namespace {

using namespace std::chrono_literals;
using zopiru::server::Cluster;
using zopiru::server::ClusterEvents;
using zopiru::server::Handover;
using zopiru::server::HandoverOutcome;

// What an instance is handed: kept for the test, which settles them when it likes.
class HeldEnvelopes final : public ClusterEvents {
 public:
  void frame_for(const std::string&, const std::string&) override {}
  void replaced_elsewhere(const std::string&) override {}
  void session_ended(const std::string&, const std::string&) override {}
  void signed_out(const std::string&, const std::string&) override {}
  void envelopes_waiting(const std::string&) override {}
  void gone_offline(const std::string&) override {}
  void lost_touch() override {}
  void envelope_for(Handover envelope,
                    std::function<void(const std::string&)> settle) override {
    std::lock_guard lock(mutex_);
    got_.emplace_back(std::move(envelope), std::move(settle));
    changed_.notify_all();
  }

  // Waits until `count` envelopes came (5 s at most); answers them all.
  std::vector<std::pair<Handover, std::function<void(const std::string&)>>> wait(
      std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return got_.size() >= count; });
    return got_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Handover, std::function<void(const std::string&)>>> got_;
};

// The outcomes that came back to the sending instance, by payload.
class Outcomes {
 public:
  std::function<void(HandoverOutcome)> of(const std::string& payload) {
    return [this, payload](HandoverOutcome outcome) {
      std::lock_guard lock(mutex_);
      ++calls_[payload];
      got_[payload] = outcome.taken ? "taken: " + outcome.answer : "left";
      changed_.notify_all();
    };
  }
  std::map<std::string, std::string> wait(std::size_t count, std::chrono::milliseconds most = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, most, [&] { return got_.size() >= count; });
    return got_;
  }
  // Payloads whose outcome came more than once.
  std::vector<std::string> repeated() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [payload, n] : calls_) {
      if (n > 1) out.push_back(payload);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> got_;
  std::map<std::string, int> calls_;
};

class PostgresHandovers : public ::testing::Test {
 protected:
  PostgresHandovers() {
    // The cluster's trigger sits on the store's tables: the store makes them first.
    auto store = zopiru::server::open_postgres_store(address());
    if (!store) throw std::runtime_error("open: " + store.error().message);
    store_ = std::move(store).value();
    sender_ = join();
    holder_ = join();
    sender_->start(sender_events_);
    holder_->start(held_);
  }
  ~PostgresHandovers() override {
    holder_->stop();
    sender_->stop();
    server_.drop_schema(schema_);
  }

  std::string address() const { return server_.address(schema_); }
  std::unique_ptr<Cluster> join() {
    zopiru::server::PostgresClusterOptions options;
    options.handover_wait = 500ms;
    auto joined = zopiru::server::open_postgres_cluster(address(), options);
    if (!joined) throw std::runtime_error("join: " + joined.error().message);
    return std::move(joined).value();
  }

  TestPostgres& server_ = TestPostgres::get();
  std::string schema_ = server_.new_schema("cluster");
  std::unique_ptr<zopiru::server::Store> store_;
  HeldEnvelopes sender_events_;
  HeldEnvelopes held_;
  std::unique_ptr<Cluster> sender_;
  std::unique_ptr<Cluster> holder_;
  Outcomes outcomes_;
};

TEST_F(PostgresHandovers, EnvelopesReachTheHoldersInstanceInOrderAndItsAnswersComeBack) {
  holder_->claim("bob", "online");
  const std::string odd("nul \0 and back\\slash \\0", 24);
  const std::string large(20000, 'x');  // past a notification's size
  const std::vector<std::pair<std::string, bool>> sent{
      {"first", false}, {odd, false}, {large, false}, {"typing", true}, {"last", false}};
  for (const auto& [payload, ephemeral] : sent) {
    sender_->hand_over(Handover{"bob", "alice", payload, ephemeral}, outcomes_.of(payload));
  }
  auto got = held_.wait(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first.to, "bob");
    EXPECT_EQ(got[i].first.from, "alice");
    EXPECT_EQ(got[i].first.payload, sent[i].first) << "envelope " << i;
    EXPECT_EQ(got[i].first.ephemeral, sent[i].second) << "envelope " << i;
  }
  EXPECT_TRUE(outcomes_.wait(1, 100ms).empty()) << "no outcome before the holder's answer";
  // Answered out of order, as writes and keepings end.
  got[2].second("");
  got[0].second("queue_full");
  got[3].second("offline");
  got[1].second("");
  got[4].second("server_error");
  EXPECT_EQ(outcomes_.wait(sent.size()), (std::map<std::string, std::string>{
                                              {"first", "taken: queue_full"},
                                              {odd, "taken: "},
                                              {large, "taken: "},
                                              {"typing", "taken: offline"},
                                              {"last", "taken: server_error"}}));
  EXPECT_EQ(sender_events_.count(), 0u);
}

TEST_F(PostgresHandovers, EnvelopesNobodyTakesOrAnswersInTimeAreLeftToTheSender) {
  holder_->claim("bob", "online");
  sender_->hand_over(Handover{"carol", "alice", "away", false}, outcomes_.of("away"));
  sender_->hand_over(Handover{"bob", "alice", "unanswered", false}, outcomes_.of("unanswered"));
  // Not text: no notification carries it.
  sender_->hand_over(Handover{"bob", "alice", "\xff\xfe", false}, outcomes_.of("bytes"));
  EXPECT_EQ(outcomes_.wait(2, 300ms), (std::map<std::string, std::string>{
                                          {"away", "left"}, {"bytes", "left"}}));
  auto got = held_.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.payload, "unanswered");
  EXPECT_EQ(outcomes_.wait(3), (std::map<std::string, std::string>{
                                   {"away", "left"}, {"bytes", "left"}, {"unanswered", "left"}}));
  got[0].second("");  // too late: the sender kept it
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(outcomes_.repeated().empty());
}

}  // namespace
}  // namespace store_testing
