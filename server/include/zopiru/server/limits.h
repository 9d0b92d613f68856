// Every bound the server keeps, in one place, each with its reason. The tests read the same
// names, so a bound and its test cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zopiru::server::limits {

using namespace std::chrono_literals;

// ---- the page's protocol: the values its client and the test server already use

// A WebSocket frame past this closes the socket unread (1009): no envelope comes near it.
inline constexpr std::size_t kFrameMax = 1024 * 1024;
// An envelope past this is refused as `too_large`: the engine's largest message fits well
// inside it.
inline constexpr std::size_t kPayloadMax = 64 * 1024;
// Envelopes kept for one account while it is away; the next is refused as `queue_full`.
inline constexpr std::size_t kQueueMax = 1000;
// A message id is the sender's own token, echoed back: a bound keeps it a token.
inline constexpr std::size_t kMessageIdMax = 128;
// Fewer key packages than this (or no last-resort one) and the owner is told to publish more.
inline constexpr std::size_t kKeyPackagesLow = 10;
// Key packages held for one account, and the size of one (decoded).
inline constexpr std::size_t kKeyPackagesMax = 200;
inline constexpr std::size_t kKeyPackageBytes = 16 * 1024;
// A socket that has not authenticated within this is closed (4001).
inline constexpr auto kAuthWait = 10s;
// A socket is pinged this often and dropped when the last ping went unanswered.
inline constexpr auto kPingInterval = 30s;
// A JSON body of a REST call; a picture upload.
inline constexpr std::size_t kJsonMax = 256 * 1024;
inline constexpr std::size_t kAvatarMax = 512 * 1024;
// A session token opens the account for this long after the sign-in.
inline constexpr auto kSessionLifetime = std::chrono::hours(24 * 30);
// Wrong two-factor codes in a row before the account takes no code for a while. Only someone
// who has the password gets this far; six digits fall to guessing without a brake.
inline constexpr int kCodeTries = 5;
inline constexpr auto kCodePause = 5min;
// What a person types: passwords, pseudo and personal message (characters), recovery phrase.
inline constexpr std::size_t kPasswordMin = 10;
inline constexpr std::size_t kPasswordMax = 1024;
inline constexpr std::size_t kTextMax = 130;
inline constexpr std::size_t kPhraseWords = 12;

// ---- guessing: sign-in, sign-up and recovery, limited per account and per address
//
// Each rule counts events in a fixed window; past its allowance the request is refused (429,
// "Trop de tentatives : réessaie dans quelques minutes.", with Retry-After) until the window
// ends. Failures are counted where a guess is the risk; sign-ups are counted whole, since each
// one costs two password hashes. A person who mistypes stays far inside every allowance.
struct RateRule {
  int allowance;
  std::chrono::milliseconds window;
};
// Wrong passwords for one account, from anywhere: an online guess at one password.
inline constexpr RateRule kSignInFailuresPerAccount{10, 15min};
// Wrong passwords from one address, over all accounts: a guess at many accounts' passwords.
inline constexpr RateRule kSignInFailuresPerAddress{30, 15min};
// Accounts made from one address (each costs two hashes; a flood of them costs the server).
inline constexpr RateRule kSignUpsPerAddress{20, 60min};
// Wrong recovery phrases, per account and per address.
inline constexpr RateRule kRecoveryFailuresPerAccount{5, 60min};
inline constexpr RateRule kRecoveryFailuresPerAddress{20, 60min};

// ---- hostile clients: what the network side bounds before it reads

// Request line and headers together. A browser's request is a few hundred bytes.
inline constexpr std::size_t kHeadMax = 16 * 1024;
// A JSON value nested deeper than this is refused before it is built (the parser recurses).
inline constexpr int kJsonDepthMax = 32;
// Frames written to a socket and not yet taken by its reader: past this the reader is too slow
// and its socket is closed, rather than the server's memory growing with its backlog.
inline constexpr std::size_t kSocketBacklogMax = 4 * 1024 * 1024;

// ---- slow clients: how long the network side waits on a client before it drops it
//
// A client that sends or reads a byte a minute would otherwise hold a connection, its buffers
// and its descriptor for ever, and enough of them hold the server. Each wait is a whole phase,
// not a gap between bytes: a trickle cannot renew it.

// A connection with no request under way: a fresh one, or one kept alive between requests. Told
// to clients (`Keep-Alive: timeout=`), so that they drop it first and never reuse it as it ends.
inline constexpr auto kIdleWait = 30s;
// A request's line and headers, from their first byte: a browser sends them in one packet.
inline constexpr auto kHeadWait = 10s;
// A TLS handshake, from the connection's start: two round trips and a few kilobytes, as short
// a task for a client as a request's head.
inline constexpr auto kHandshakeWait = 10s;
// A request's body, from the end of its head: the largest (a 512 KiB picture) comes through a
// link of 140 kbit/s in that time.
inline constexpr auto kBodyWait = 30s;
// An answer taken whole by the client (a picture), at the same pace. A WebSocket's client that
// reads nothing is dropped by its pings instead.
inline constexpr auto kAnswerWait = 30s;
// A WebSocket message (or a control frame), from its first byte to its last: the page's largest,
// an envelope of 64 KiB (87 KiB as base64 in its frame), comes through a link of 24 kbit/s in
// that time.
inline constexpr auto kMessageWait = 30s;
// A connection that ends: the peer's answering close frame, or the rest of a request that is not
// read (drained, so that the client reads the answer before the connection ends).
inline constexpr auto kCloseWait = 5s;

// ---- the server's own work: what waits for it is bounded, and refused past the bound

// Frames read from one socket and not yet handled, and from all sockets together: a client that
// sends faster than its frames are handled has its socket closed (1008) rather than let them
// pile up in memory.
inline constexpr std::size_t kSocketInboxMax = 2 * kFrameMax;
inline constexpr std::size_t kInboxTotalMax = 256 * 1024 * 1024;
// Password hashes computed at once: each holds 16 MiB at the default cost. Those waiting for
// one, and the requests waiting for a worker (with their bodies' bytes): past either, the
// request is answered 503 ("Serveur occupé : réessaie dans un instant.").
inline constexpr unsigned kHashesAtOnceMax = 4;
inline constexpr std::size_t kHashesWaiting = 256;
inline constexpr std::size_t kRequestsWaiting = 4096;
inline constexpr std::size_t kRequestBytesWaiting = 64 * 1024 * 1024;
// Keys (accounts, addresses) that one rate rule counts at once. Its windows that have ended
// are swept first; a new key that still finds the table full is refused.
inline constexpr std::size_t kRateKeysMax = 1 << 18;

}  // namespace zopiru::server::limits
