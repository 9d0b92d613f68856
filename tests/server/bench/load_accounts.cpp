// Accounts for the other phases: signed up and signed in over REST as the page does, each from
// the source address of its index; the relay's pairs and the queue's two accounts made
// contacts (an invitation, then its acceptance).
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "load_phases.h"
#include "load_run.h"

namespace zopiru::load {

namespace {

// Every account shares this password and recovery phrase, so a later phase can sign in as any of
// them.
constexpr char kPassword[] = "correct horse battery";
constexpr char kPhrase[] =
    "abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon";
constexpr int kTries = 100;

// A call that a busy server may refuse for now (503: its hashing is full) or whose connection
// may fail under load is tried again, a little later each time.
net::awaitable<Reply> call_until_taken(const Target& target, std::size_t n,
                                       std::string_view method, std::string_view path,
                                       std::string body, std::string_view token = {}) {
  // The retry is decided inside the try/catch but the wait happens after it, because C++ forbids
  // `co_await` inside a catch handler. After `kTries` attempts, a 503 reply is returned as it
  // stands and a connection error is rethrown.
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    try {
      Reply reply = co_await call(target, n, method, path, body, token);
      // Any status other than 503 is returned, errors included, and the caller's `expect` judges
      // it.
      if (reply.status != 503 || attempt >= kTries) co_return reply;
      retry = true;
    } catch (const boost::system::system_error&) {
      if (attempt >= kTries) throw;
      retry = true;
    }
    if (retry) {
      net::steady_timer timer(co_await net::this_coro::executor);
      // The wait grows by 5 ms per attempt and is capped at 20 attempts' worth. For example,
      // attempt 3 waits 15 ms, and every attempt from 20 on waits 100 ms.
      timer.expires_after(std::chrono::milliseconds(5 * std::min(attempt, 20)));
      co_await timer.async_wait(net::use_awaitable);
    }
  }
}

// Throws with the status and body. A 429 also gets a hint, because calls are spread over source
// addresses.
void expect(const Reply& reply, unsigned status, const std::string& what) {
  if (reply.status == status) return;
  std::string hint;
  if (reply.status == 429) hint = " (rate limited: spread over more --sources)";
  throw std::runtime_error(what + ": " + std::to_string(reply.status) + " " + reply.body + hint);
}

// Shared by every coroutine of a phase, possibly on different threads. The atomic `next` hands
// each index to exactly one of them, and `count` is set before `spread` starts.
struct Work {
  std::atomic<std::size_t> next{0};
  std::size_t count = 0;
};

net::awaitable<void> sign_up_some(Work& work, const Target& target, Accounts& accounts) {
  // `fetch_add` claims an index. A coroutine stops at the first claim past `count`, so no index is
  // done twice.
  for (std::size_t i; (i = work.next.fetch_add(1)) < work.count;) {
    const std::string& name = accounts.names[i];
    const nlohmann::json up = {{"username", name}, {"password", kPassword},
                               {"recovery_phrase", kPhrase},
                               {"display_name", "Compte " + std::to_string(i)}};
    // The index is passed as `n`, so each account's calls come from the source address of its
    // index.
    const Reply made = co_await call_until_taken(target, i, "POST", "/api/register", up.dump());
    // A 409 is let through as well as a 201, and sign-in follows either way.
    if (made.status != 409) expect(made, 201, "sign-up of " + name);
    const nlohmann::json in = {{"username", name}, {"password", kPassword}};
    const Reply signed_in = co_await call_until_taken(target, i, "POST", "/api/login", in.dump());
    expect(signed_in, 200, "sign-in of " + name);
    // Only the coroutine that claimed `i` writes `tokens[i]`, and `make_accounts` sized the vector
    // beforehand, so no write reallocates it.
    accounts.tokens[i] = nlohmann::json::parse(signed_in.body).at("token").get<std::string>();
  }
}

net::awaitable<void> befriend_some(Work& work, const Target& target, Accounts& accounts,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  for (std::size_t k; (k = work.next.fetch_add(1)) < work.count;) {
    // Account `a` invites `b` with `a`'s token, then `b` accepts with its own token. The
    // acceptance comes second so that it has an invitation to accept.
    const auto [a, b] = pairs[k];
    const nlohmann::json invite = {{"username", accounts.names[b]}};
    expect(co_await call_until_taken(target, a, "POST", "/api/contacts", invite.dump(),
                                     accounts.tokens[a]),
           200, "invitation");
    expect(co_await call_until_taken(target, b, "POST",
                                     "/api/contacts/" + accounts.names[a] + "/accept", "",
                                     accounts.tokens[b]),
           204, "acceptance");
  }
}

template <class Make>
void spread(Pool& pool, unsigned concurrency, Make make) {
  std::vector<std::future<void>> done;
  // One coroutine is started per unit of concurrency, on context `w` of the pool. `get` blocks
  // until each one ends and rethrows its exception, so a failed `expect` ends the phase.
  for (unsigned w = 0; w < concurrency; ++w) {
    done.push_back(net::co_spawn(pool.context(w), make(), net::use_future));
  }
  for (auto& d : done) d.get();
}

}  // namespace

std::string account_name(std::size_t i) {
  const std::string digits = std::to_string(i);
  // Pads to five digits: 7 becomes "load00007", and 123456 stays "load123456".
  return "load" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

nlohmann::json make_accounts(Pool& pool, const Target& target, const Options& options,
                             Accounts& accounts) {
  // There are at least 2·pairs + 2 accounts: the pairs take indexes 0 to 2·pairs − 1 and the
  // queue's two come next. For example, 10 pairs and 5 idle give 22 accounts, and 30 idle give 30.
  const std::size_t count = std::max(options.idle, 2 * options.pairs + 2);
  accounts.names.clear();
  for (std::size_t i = 0; i < count; ++i) accounts.names.push_back(account_name(i));
  accounts.tokens.assign(count, "");
  accounts.queue_sender = 2 * options.pairs;
  accounts.queue_receiver = 2 * options.pairs + 1;

  const auto start = std::chrono::steady_clock::now();
  Work signing;
  signing.count = count;
  spread(pool, options.concurrency, [&] { return sign_up_some(signing, target, accounts); });
  const auto signed_up = std::chrono::steady_clock::now();

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The pairs are (0,1), (2,3) and so on, then the queue's sender and receiver.
  for (std::size_t p = 0; p < options.pairs; ++p) pairs.emplace_back(2 * p, 2 * p + 1);
  pairs.emplace_back(accounts.queue_sender, accounts.queue_receiver);
  Work befriending;
  befriending.count = pairs.size();
  spread(pool, options.concurrency,
         [&] { return befriend_some(befriending, target, accounts, pairs); });
  const auto end = std::chrono::steady_clock::now();

  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  nlohmann::json out = {{"phase", "accounts"},
                        {"accounts", count},
                        {"contacts", pairs.size()},
                        {"sources", target.sources.size()},
                        {"sign_up_and_in_s", seconds(signed_up - start)},
                        {"sign_ups_per_s", static_cast<double>(count) / seconds(signed_up - start)},
                        {"contacts_s", seconds(end - signed_up)}};
  out.update(load_figures());
  return out;
}

}  // namespace zopiru::load
