// The store's contract kept in memory, for the protocol's tests: every call atomic under one
// lock. A test may make the next calls of one kind fail, as a disk or a database might.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zopiru/server/store.h"

namespace zopiru::server::testing {

class MemoryStore final : public Store {
 public:
  // The next `count` calls to `enqueue` fail with a StoreError.
  void fail_enqueues(int count);
  // The next `count` calls to `ping` fail, as a database gone away.
  void fail_pings(int count);
  // Calls to `remove_waiting` so far.
  int removals() const;
  // Runs `hook` at the start of every `waiting` call (outside the store's lock): a test holds
  // the reads there.
  void before_waiting(std::function<void()> hook);
  // Keeps the guessing brakes' windows, as a store that instances share does; with `failing`,
  // its calls about them fail instead, as a database gone away.
  void keep_rate_windows(bool failing = false);
  // The same for `relation`; while a hook is set, no relation is at hand (every `send` goes to
  // the pool, which reads it). Null takes the hook away.
  void before_relation(std::function<void()> hook);

  StoreResult<bool> add_user(const User& user) override;
  StoreResult<std::optional<User>> user(std::string_view name) override;
  StoreResult<std::optional<Profile>> update_profile(
      std::string_view name, const std::optional<std::string>& display_name,
      const std::optional<std::string>& personal_message,
      const std::optional<std::string>& avatar_preset) override;
  StoreResult<std::optional<Profile>> set_avatar_image(std::string_view name,
                                                       const AvatarImage& image) override;
  StoreResult<std::optional<AvatarImage>> avatar_image(std::string_view name) override;
  StoreResult<void> recover(std::string_view name, std::string_view password_hash) override;
  StoreResult<std::vector<std::string>> delete_user(std::string_view name) override;
  StoreResult<void> set_totp(std::string_view name, const std::optional<Totp>& totp) override;
  StoreResult<bool> record_code(std::string_view name, std::optional<int64_t> step, Millis now,
                                int tries, Millis pause) override;
  StoreResult<bool> enable_totp(std::string_view name) override;
  StoreResult<void> open_session(std::string_view digest, std::string_view name,
                                 Millis expires) override;
  StoreResult<std::optional<std::string>> session(std::string_view digest, Millis now) override;
  StoreResult<void> close_session(std::string_view digest) override;
  StoreResult<void> close_sessions(std::string_view name) override;
  StoreResult<Relation> relation(std::string_view a, std::string_view b) override;
  // Memory is at hand: the hub's network-thread path runs in these tests too.
  std::optional<Relation> relation_at_hand(std::string_view a, std::string_view b) override;
  StoreResult<Circle> circle(std::string_view name) override;
  StoreResult<ContactList> contact_list(std::string_view name) override;
  StoreResult<InviteOutcome> invite(std::string_view from, std::string_view to) override;
  StoreResult<AcceptOutcome> accept(std::string_view name, std::string_view inviter) override;
  StoreResult<bool> unlink(std::string_view a, std::string_view b) override;
  StoreResult<void> block(std::string_view name, std::string_view other) override;
  StoreResult<void> unblock(std::string_view name, std::string_view other) override;
  StoreResult<KeyPackageCount> key_package_count(std::string_view name) override;
  StoreResult<bool> publish_key_packages(std::string_view name,
                                         const std::vector<std::string>& packages,
                                         const std::optional<std::string>& last_resort,
                                         bool replace, std::size_t max) override;
  StoreResult<std::optional<Claimed>> claim_key_package(std::string_view owner) override;
  StoreResult<std::optional<int64_t>> enqueue(std::string_view to, std::string_view from,
                                              std::string_view payload, std::size_t max) override;
  StoreResult<std::vector<Waiting>> waiting(std::string_view to, int64_t after,
                                            std::size_t limit) override;
  StoreResult<void> remove_waiting(std::string_view to, const std::vector<int64_t>& ids) override;
  StoreResult<void> ping() override;
  bool keeps_rate_windows() const override;
  StoreResult<RateWindow> rate_window(std::string_view brake, std::string_view key,
                                      Millis now) override;
  StoreResult<RateCount> count_rate_event(std::string_view brake, std::string_view key,
                                          Millis now, Millis window, int64_t up_to) override;

 private:
  struct Account {
    User user;
    std::optional<AvatarImage> image;
    std::vector<std::string> contacts, incoming, outgoing, blocked;  // in the order made
    std::vector<std::string> packages;
    std::optional<std::string> last_resort;
  };
  struct Session {
    std::string name;
    Millis expires;
  };
  Account* find(std::string_view name);

  mutable std::mutex mutex_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::set<std::string, std::less<>> retired_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, std::vector<Waiting>, std::less<>> queues_;
  int64_t next_id_ = 0;
  int failing_enqueues_ = 0;
  int failing_pings_ = 0;
  int removals_ = 0;
  std::function<void()> before_waiting_;
  std::function<void()> before_relation_;
  bool keeps_rate_windows_ = false;
  bool rate_windows_fail_ = false;
  std::map<std::string, RateWindow, std::less<>> rate_windows_;  // brake NUL key
};

}  // namespace zopiru::server::testing
