// The generator's phases, each a figure of the benchmark (measure.mjs runs them against each
// server and prints them side by side). Each answers its figures as one JSON object, with the
// load it ran under.
//
//   make_accounts  signs up and signs in every account the others need; makes the pairs contacts
//   measure_idle   N signed-in idle sockets: the server's memory before and once all are ready
//   measure_relay  the pairs send to each other: the highest rate, then times at half of it
//   measure_queue  envelopes kept for an away account: the time from its `ready` to the last
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "load_net.h"

namespace zopiru::load {

struct Options {
  std::vector<pid_t> pids;        // the servers' processes, for their memory and processor time
  std::size_t pairs = 1000;       // relay: accounts 2p and 2p+1 are contacts and write each other
  std::size_t idle = 10000;       // idle sockets, accounts 0..idle-1
  std::size_t queued = 1000;      // envelopes kept for the away account
  int queue_rounds = 5;
  double seconds = 5;             // each relay measurement, after a second of warm-up
  std::vector<int> windows{1, 4, 16};  // unanswered sends per sender while finding the top rate
  double rate = 0;                // the relay's timed run at this rate; half the top rate if 0
  unsigned concurrency = 64;      // sign-ups and sockets being opened at once
};

struct Accounts {
  std::vector<std::string> names;
  std::vector<std::string> tokens;
  std::size_t queue_sender = 0;  // a contact of queue_receiver
  std::size_t queue_receiver = 0;
};

std::string account_name(std::size_t i);

nlohmann::json make_accounts(Pool& pool, const Target& target, const Options& options,
                             Accounts& accounts);
nlohmann::json measure_idle(Pool& pool, const Target& target, const Options& options,
                            const Accounts& accounts);
nlohmann::json measure_relay(Pool& pool, const Target& target, const Options& options,
                             const Accounts& accounts);
nlohmann::json measure_queue(Pool& pool, const Target& target, const Options& options,
                             const Accounts& accounts);

}  // namespace zopiru::load
