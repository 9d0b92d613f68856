/*
 * Keeps every account, session, waiting queue and rate window in std::maps guarded by one mutex,
 * and each Store call does its work under that lock. Relations are name lists kept on both sides:
 * an invitation sits in the inviter's outgoing and the invitee's incoming, a contact in both
 * contact lists, and each call that changes them edits both sides together. Deleted names move to
 * retired_ so add_user refuses them afterwards. Test controls set counters that make the next
 * enqueue or ping calls fail, and hooks that run before waiting or relation, outside the lock.
 */
#include "memory_store.h"

#include <algorithm>
#include <tuple>

namespace zopiru::server::testing {
namespace {

// Linear search: the relation lists are vectors kept in the order made, not sets.
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Erase-remove drops every copy of the name; a name not in the list leaves it unchanged.
void erase(std::vector<std::string>& list, std::string_view name) {
  list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// Appends only when absent, so a list built through it holds each name once and a repeated invite
// or block adds nothing.
void add(std::vector<std::string>& list, std::string_view name) {
  if (!contains(list, name)) list.emplace_back(name);
}

}  // namespace

// Overwrites any count still pending rather than adding to it; enqueue spends one per refused
// call.
void MemoryStore::fail_enqueues(int count) {
  std::lock_guard lock(mutex_);
  failing_enqueues_ = count;
}

void MemoryStore::fail_pings(int count) {
  std::lock_guard lock(mutex_);
  failing_pings_ = count;
}

int MemoryStore::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

// waiting copies the hook under the lock and calls it after releasing it, so the hook may block or
// call back into the store without deadlocking on the non-recursive mutex.
void MemoryStore::before_waiting(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_waiting_ = std::move(hook);
}

void MemoryStore::before_relation(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_relation_ = std::move(hook);
}

// The caller must hold mutex_. The pointer into accounts_ stays valid until that entry is erased,
// and std::less<> lets a string_view look up without building a string.
MemoryStore::Account* MemoryStore::find(std::string_view name) {
  auto it = accounts_.find(name);
  return it == accounts_.end() ? nullptr : &it->second;
}

// A name in use now, or retired by delete_user, gives false rather than an error, so a deleted
// name is not handed out again by this store.
StoreResult<bool> MemoryStore::add_user(const User& user) {
  std::lock_guard lock(mutex_);
  const auto& name = user.profile.username;
  if (accounts_.count(name) || retired_.count(name)) return false;
  // operator[] makes a fresh Account with empty relation lists and no key packages.
  accounts_[name].user = user;
  return true;
}

StoreResult<std::optional<User>> MemoryStore::user(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return std::optional<User>{};
  return std::optional<User>{a->user};
}

// Each field given replaces the stored one and nullopt leaves it as it is; the profile is returned
// as it stands after the change.
StoreResult<std::optional<Profile>> MemoryStore::update_profile(
    std::string_view name, const std::optional<std::string>& display_name,
    const std::optional<std::string>& personal_message,
    const std::optional<std::string>& avatar_preset) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return std::optional<Profile>{};
  if (display_name) a->user.profile.display_name = *display_name;
  if (personal_message) a->user.profile.personal_message = *personal_message;
  if (avatar_preset) {
    a->user.profile.avatar = Avatar{Avatar::Kind::preset, *avatar_preset, ""};
    // Dropping the image keeps avatar_image from serving a picture the profile no longer names.
    a->image.reset();
  }
  return std::optional<Profile>{a->user.profile};
}

// Stores the image and points the profile's avatar at it by the image's version and type; an
// unknown name stores nothing and gives nullopt.
StoreResult<std::optional<Profile>> MemoryStore::set_avatar_image(std::string_view name,
                                                                  const AvatarImage& image) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return std::optional<Profile>{};
  a->image = image;
  a->user.profile.avatar = Avatar{Avatar::Kind::image, image.version, image.type};
  return std::optional<Profile>{a->user.profile};
}

StoreResult<std::optional<AvatarImage>> MemoryStore::avatar_image(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  // Empty both for an unknown name and for an account showing a preset.
  if (!a || !a->image) return std::optional<AvatarImage>{};
  return a->image;
}

// Sets the new hash, clears two-factor and closes every session of the name, so session() no
// longer answers for earlier logins; an unknown name succeeds doing nothing.
StoreResult<void> MemoryStore::recover(std::string_view name, std::string_view password_hash) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return {};
  a->user.password_hash = std::string(password_hash);
  a->user.totp.reset();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // erase returns the following iterator, which keeps the walk valid while removing.
    it = it->second.name == name ? sessions_.erase(it) : std::next(it);
  }
  return {};
}

// Returns the names the account was linked with, contacts and invitations either way, each once;
// an unknown name gives an empty list.
StoreResult<std::vector<std::string>> MemoryStore::delete_user(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return std::vector<std::string>{};
  std::vector<std::string> linked;
  // Gathered before the lists are cleared below; add keeps a name found in two lists only once.
  for (const auto* list : {&a->contacts, &a->incoming, &a->outgoing}) {
    for (const auto& other : *list) add(linked, other);
  }
  // Strips the name from every other account's lists, blocked included, so no remaining account
  // still refers to it.
  for (auto& [other, account] : accounts_) {
    erase(account.contacts, name);
    erase(account.incoming, name);
    erase(account.outgoing, name);
    erase(account.blocked, name);
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.name == name ? sessions_.erase(it) : std::next(it);
  }
  // Drops the messages waiting for the name, and the loop below drops those it sent that wait for
  // others.
  queues_.erase(std::string(name));
  for (auto& [to, queue] : queues_) {
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Waiting& w) { return w.from == name; }),
                queue.end());
  }
  // Retired before the account is erased; add_user checks this set.
  retired_.emplace(name);
  accounts_.erase(std::string(name));
  return linked;
}

// Replaces, or with nullopt clears, the two-factor settings; an unknown name is ignored.
StoreResult<void> MemoryStore::set_totp(std::string_view name, const std::optional<Totp>& totp) {
  std::lock_guard lock(mutex_);
  if (Account* a = find(name)) a->user.totp = totp;
  return {};
}

// Accepts a code only for a step later than the last accepted one, so each code works once and
// older codes never again. A miss, a null step included, counts a failure; reaching tries pauses
// the account until now + pause and resets the count, and while paused every call returns false
// without counting. Example: tries 3, pause 30000, now 5000: the third miss sets paused_until to
// 35000 and failures to 0.
StoreResult<bool> MemoryStore::record_code(std::string_view name, std::optional<int64_t> step,
                                           Millis now, int tries, Millis pause) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a || !a->user.totp) return false;
  Totp& totp = *a->user.totp;
  if (now < totp.paused_until) return false;
  const bool accepted = step && *step > totp.used_step;
  if (accepted) {
    totp.used_step = *step;
    totp.failures = 0;
    return true;
  }
  if (++totp.failures >= tries) {
    totp.failures = 0;
    totp.paused_until = now + pause;
  }
  return false;
}

// Refuses when no two-factor is set or it is already enabled, so enabling twice returns false the
// second time.
StoreResult<bool> MemoryStore::enable_totp(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a || !a->user.totp || a->user.totp->enabled) return false;
  a->user.totp->enabled = true;
  return true;
}

// Keyed by the digest given; a repeated digest replaces the earlier session.
StoreResult<void> MemoryStore::open_session(std::string_view digest, std::string_view name,
                                            Millis expires) {
  std::lock_guard lock(mutex_);
  sessions_[std::string(digest)] = Session{std::string(name), expires};
  return {};
}

// A session answers only before its expiry (expires equal to now is already over) and while its
// account still exists.
StoreResult<std::optional<std::string>> MemoryStore::session(std::string_view digest, Millis now) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(digest);
  if (it == sessions_.end() || it->second.expires <= now || !find(it->second.name)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{it->second.name};
}

StoreResult<void> MemoryStore::close_session(std::string_view digest) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(digest));
  return {};
}

StoreResult<void> MemoryStore::close_sessions(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.name == name ? sessions_.erase(it) : std::next(it);
  }
  return {};
}

// The hook is copied under the lock and called unlocked, so a test can stall the read or change
// the store from it; the relation is then read under a fresh lock and sees any change the hook
// made.
StoreResult<Relation> MemoryStore::relation(std::string_view a, std::string_view b) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_relation_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  Relation r;
  Account* x = find(a);
  Account* y = find(b);
  // Either name unknown gives a default Relation.
  if (!x || !y) return r;
  // Read from x alone, since invite, accept, unlink and delete_user keep both contact lists in
  // step.
  r.contacts = contains(x->contacts, b);
  r.a_blocks_b = contains(x->blocked, b);
  r.b_blocks_a = contains(y->blocked, a);
  r.a_invited_b = contains(x->outgoing, b);
  r.b_invited_a = contains(y->outgoing, a);
  return r;
}

// While a relation hook is set it returns nullopt, leaving the lookup to relation, where the hook
// runs.
std::optional<Relation> MemoryStore::relation_at_hand(std::string_view a, std::string_view b) {
  {
    std::lock_guard lock(mutex_);
    if (before_relation_) return std::nullopt;
  }
  // The lock above is released first because relation takes it again and std::mutex does not
  // recurse.
  return *relation(a, b);
}

StoreResult<Circle> MemoryStore::circle(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return Circle{};
  return Circle{a->contacts, a->blocked};
}

// Each contact comes with its profile and whether that contact blocks this name; incoming
// invitations give the inviters' profiles, while outgoing and blocked stay bare names.
StoreResult<ContactList> MemoryStore::contact_list(std::string_view name) {
  std::lock_guard lock(mutex_);
  ContactList list;
  Account* a = find(name);
  if (!a) return list;
  for (const auto& other : a->contacts) {
    Account* o = find(other);
    list.contacts.push_back({o->user.profile, contains(o->blocked, name)});
  }
  for (const auto& other : a->incoming) list.incoming.push_back(find(other)->user.profile);
  list.outgoing = a->outgoing;
  list.blocked = a->blocked;
  return list;
}

// An unknown name on either side reports already_invited. If the invitee had already invited the
// inviter, the two invitations meet: both pending entries go and each becomes the other's contact.
// Otherwise the invitation is recorded on both sides. Example: alice invites bob gives invited;
// bob then invites alice gives connected.
StoreResult<InviteOutcome> MemoryStore::invite(std::string_view from, std::string_view to) {
  std::lock_guard lock(mutex_);
  Account* a = find(from);
  Account* b = find(to);
  if (!a || !b) return InviteOutcome::already_invited;
  if (contains(a->contacts, to)) return InviteOutcome::already_contacts;
  if (contains(a->incoming, to)) {
    erase(a->incoming, to);
    erase(b->outgoing, from);
    add(a->contacts, to);
    add(b->contacts, from);
    return InviteOutcome::connected;
  }
  if (contains(a->outgoing, to)) return InviteOutcome::already_invited;
  add(a->outgoing, to);
  add(b->incoming, from);
  return InviteOutcome::invited;
}

// Needs a pending invitation from inviter; clears it on both sides and makes each the other's
// contact.
StoreResult<AcceptOutcome> MemoryStore::accept(std::string_view name, std::string_view inviter) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  Account* b = find(inviter);
  if (!a || !b) return AcceptOutcome::no_invitation;
  if (contains(a->contacts, inviter)) return AcceptOutcome::already_contacts;
  if (!contains(a->incoming, inviter)) return AcceptOutcome::no_invitation;
  erase(a->incoming, inviter);
  erase(b->outgoing, name);
  add(a->contacts, inviter);
  add(b->contacts, name);
  return AcceptOutcome::connected;
}

// Acts only when x holds y as a contact or in either invitation list; then removes every link
// between them on both sides and drops messages each has waiting from the other. Blocks are left
// in place.
StoreResult<bool> MemoryStore::unlink(std::string_view x, std::string_view y) {
  std::lock_guard lock(mutex_);
  Account* a = find(x);
  Account* b = find(y);
  if (!a || !b) return false;
  const bool linked =
      contains(a->contacts, y) || contains(a->incoming, y) || contains(a->outgoing, y);
  if (!linked) return false;
  // Both directions in one loop: the account, its own name, the other's name.
  const std::tuple<Account*, std::string_view, std::string_view> sides[] = {{a, x, y}, {b, y, x}};
  for (const auto& side : sides) {
    Account* account = std::get<0>(side);
    const std::string_view other = std::get<2>(side);
    erase(account->contacts, other);
    erase(account->incoming, other);
    erase(account->outgoing, other);
    // operator[] may create an empty queue for a side that had none.
    auto& queue = queues_[std::string(std::get<1>(side))];
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Waiting& w) { return w.from == other; }),
                queue.end());
  }
  return true;
}

// other need not be an account, and contacts and invitations are left as they are.
StoreResult<void> MemoryStore::block(std::string_view name, std::string_view other) {
  std::lock_guard lock(mutex_);
  if (Account* a = find(name)) add(a->blocked, other);
  return {};
}

StoreResult<void> MemoryStore::unblock(std::string_view name, std::string_view other) {
  std::lock_guard lock(mutex_);
  if (Account* a = find(name)) erase(a->blocked, other);
  return {};
}

StoreResult<KeyPackageCount> MemoryStore::key_package_count(std::string_view name) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return KeyPackageCount{};
  return KeyPackageCount{static_cast<int64_t>(a->packages.size()), a->last_resort.has_value()};
}

// Refuses, changing nothing, when the packages would exceed max: with replace only the new ones
// count, otherwise the kept ones too. Example: 8 kept, 3 new, max 10: without replace 11 > 10
// gives false; with replace 3 fits and the old 8 go.
StoreResult<bool> MemoryStore::publish_key_packages(std::string_view name,
                                                    const std::vector<std::string>& packages,
                                                    const std::optional<std::string>& last_resort,
                                                    bool replace, std::size_t max) {
  std::lock_guard lock(mutex_);
  Account* a = find(name);
  if (!a) return false;
  const std::size_t kept = replace ? 0 : a->packages.size();
  if (kept + packages.size() > max) return false;
  if (replace) a->packages.clear();
  a->packages.insert(a->packages.end(), packages.begin(), packages.end());
  // With replace the last resort becomes what was given, nullopt clearing it; without replace only
  // a given one overwrites.
  if (replace || last_resort) a->last_resort = last_resort;
  return true;
}

// Hands out the oldest package first, with how many remain; once none remain the last-resort
// package is returned on every call without being used up, reporting 0 remaining.
StoreResult<std::optional<Claimed>> MemoryStore::claim_key_package(std::string_view owner) {
  std::lock_guard lock(mutex_);
  Account* a = find(owner);
  if (!a) return std::optional<Claimed>{};
  if (!a->packages.empty()) {
    Claimed c{a->packages.front(), static_cast<int64_t>(a->packages.size()) - 1};
    a->packages.erase(a->packages.begin());
    return std::optional<Claimed>{c};
  }
  if (a->last_resort) return std::optional<Claimed>{Claimed{*a->last_resort, 0}};
  return std::optional<Claimed>{};
}

// A pending failure is spent first and returns a StoreError before the queue is touched. A queue
// already holding max gives nullopt, not an error. Ids come from one counter shared by all queues,
// starting at 1, so they rise in the order enqueued.
StoreResult<std::optional<int64_t>> MemoryStore::enqueue(std::string_view to,
                                                         std::string_view from,
                                                         std::string_view payload,
                                                         std::size_t max) {
  std::lock_guard lock(mutex_);
  if (failing_enqueues_ > 0) {
    --failing_enqueues_;
    return base::unexpected(StoreError{"disk full"});
  }
  auto& queue = queues_[std::string(to)];
  if (queue.size() >= max) return std::optional<int64_t>{};
  queue.push_back(Waiting{++next_id_, std::string(from), std::string(payload)});
  return std::optional<int64_t>{next_id_};
}

// Returns, in queue order, up to limit messages with id above after, so passing the last id seen
// pages through. The hook runs unlocked as in relation.
StoreResult<std::vector<Waiting>> MemoryStore::waiting(std::string_view to, int64_t after,
                                                       std::size_t limit) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_waiting_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  std::vector<Waiting> out;
  auto it = queues_.find(to);
  if (it == queues_.end()) return out;
  for (const auto& w : it->second) {
    // The whole queue is scanned; the size check stops adding, not scanning.
    if (w.id > after && out.size() < limit) out.push_back(w);
  }
  return out;
}

// Counts every call, even one removing nothing; ids not in the queue are ignored.
StoreResult<void> MemoryStore::remove_waiting(std::string_view to,
                                              const std::vector<int64_t>& ids) {
  std::lock_guard lock(mutex_);
  ++removals_;
  auto& queue = queues_[std::string(to)];
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [&](const Waiting& w) {
                               return std::find(ids.begin(), ids.end(), w.id) != ids.end();
                             }),
              queue.end());
  return {};
}

StoreResult<void> MemoryStore::ping() {
  std::lock_guard lock(mutex_);
  if (failing_pings_ > 0) {
    --failing_pings_;
    return base::unexpected(StoreError{"database is locked"});
  }
  return {};
}

// Every call turns keeping on; failing sets whether rate calls fail, so keep_rate_windows(false)
// turns failures off again.
void MemoryStore::keep_rate_windows(bool failing) {
  std::lock_guard lock(mutex_);
  keeps_rate_windows_ = true;
  rate_windows_fail_ = failing;
}

bool MemoryStore::keeps_rate_windows() const {
  std::lock_guard lock(mutex_);
  return keeps_rate_windows_;
}

StoreResult<RateWindow> MemoryStore::rate_window(std::string_view brake, std::string_view key,
                                                 Millis now) {
  std::lock_guard lock(mutex_);
  if (rate_windows_fail_) return base::unexpected(StoreError{"rate windows failing"});
  // Brake and key are joined with a NUL so different splits of the same characters get different
  // entries. An absent or ended window gives a default RateWindow.
  auto it = rate_windows_.find(std::string(brake) + '\0' + std::string(key));
  if (it == rate_windows_.end() || it->second.ends <= now) return RateWindow{};
  return it->second;
}

// Opens a fresh window with count 0 ending at now + window when the stored one has ended by now,
// then counts the event only below up_to; a refused event is not counted. Example: up_to 3, window
// 900000, three calls at 1000 count 1, 2, 3, and later calls return false until now reaches
// 901000.
StoreResult<Store::RateCount> MemoryStore::count_rate_event(std::string_view brake,
                                                            std::string_view key, Millis now,
                                                            Millis window, int64_t up_to) {
  std::lock_guard lock(mutex_);
  if (rate_windows_fail_) return base::unexpected(StoreError{"rate windows failing"});
  RateWindow& w = rate_windows_[std::string(brake) + '\0' + std::string(key)];
  if (w.ends <= now) w = RateWindow{0, now + window};
  if (w.count >= up_to) return RateCount{w, false};
  ++w.count;
  return RateCount{w, true};
}

}  // namespace zopiru::server::testing
