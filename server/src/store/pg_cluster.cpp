// The cluster on PostgreSQL (postgres_cluster.h): a pool of connections for what this instance
// writes and asks, one connection of its own that listens on the instance's channel, and a
// thread that beats and looks for the dead.
//
// A notification's text is a kind, one letter, then its account's name and, after a line
// feed, what goes with it:
//   f NAME \n FRAME    a frame for the account's socket
//   r NAME             the account's socket was taken by another instance
//   w NAME             envelopes were kept for the account
//   e NAME \n DIGEST   the session DIGEST ended
//   s NAME \n DIGEST   every session ended; DIGEST (maybe empty) is the one that asked
//   h NAME \n SENDER \n SEQ \n EPHEMERAL \n FROM \n PAYLOAD
//                      an envelope for the account's socket, handed over by the instance
//                      SENDER, which awaits the answer to its number SEQ (EPHEMERAL is 0 or 1;
//                      the payload escaped: a notification's text holds no NUL)
//   a SEQ ANSWER \n ...  answers to envelopes this instance handed over ("" for sent)
//   n ID               the text is in cluster_notes, under ID
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pg_connection.h"
#include "pg_pool.h"
#include "zopiru/base/random.h"
#include "zopiru/base/utf8.h"
#include "zopiru/server/log.h"
#include "zopiru/server/postgres_cluster.h"

namespace zopiru::server {
namespace postgres_backend {
namespace cluster_sql {

// Taken while the tables are made, so that instances started together do not race.
constexpr char kSetupLock[] = "SELECT pg_advisory_lock(7019883292571623426)";
constexpr char kSetupUnlock[] = "SELECT pg_advisory_unlock(7019883292571623426)";

// The account's lock (first key, then the name's hash): a claim takes it alone, the keeping of
// an envelope shared.
constexpr char kSetup[] = R"sql(
BEGIN;
CREATE UNLOGGED TABLE IF NOT EXISTS cluster_instances (id TEXT PRIMARY KEY,
  beat TIMESTAMPTZ NOT NULL);
CREATE UNLOGGED TABLE IF NOT EXISTS cluster_presence (account TEXT PRIMARY KEY,
  instance TEXT NOT NULL, status TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS cluster_presence_by_instance ON cluster_presence (instance);
CREATE UNLOGGED TABLE IF NOT EXISTS cluster_notes (id BIGSERIAL PRIMARY KEY, body TEXT NOT NULL,
  made TIMESTAMPTZ NOT NULL DEFAULT now());
CREATE OR REPLACE FUNCTION cluster_envelope_kept() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM pg_advisory_xact_lock_shared(1869640301, hashtext(NEW.recipient));
  PERFORM pg_notify('zopiru_' || instance, 'w' || NEW.recipient)
    FROM cluster_presence WHERE account = NEW.recipient;
  RETURN NULL;
END $f$;
CREATE OR REPLACE TRIGGER cluster_envelope_kept AFTER INSERT ON envelopes
  FOR EACH ROW EXECUTE FUNCTION cluster_envelope_kept();
CREATE OR REPLACE FUNCTION cluster_claim(me TEXT, who TEXT, st TEXT) RETURNS void
LANGUAGE plpgsql AS $f$
DECLARE old TEXT;
BEGIN
  PERFORM pg_advisory_xact_lock(1869640301, hashtext(who));
  SELECT instance INTO old FROM cluster_presence WHERE account = who;
  INSERT INTO cluster_presence (account, instance, status) VALUES (who, me, st)
    ON CONFLICT (account) DO UPDATE SET instance = excluded.instance, status = excluded.status;
  IF old IS NOT NULL AND old <> me THEN
    PERFORM pg_notify('zopiru_' || old, 'r' || who);
  END IF;
END $f$;
CREATE OR REPLACE FUNCTION cluster_send(me TEXT, names TEXT[], bodies TEXT[]) RETURNS void
LANGUAGE plpgsql AS $f$
DECLARE r RECORD; note BIGINT;
BEGIN
  FOR r IN SELECT p.instance, t.body FROM unnest(names, bodies) AS t(name, body)
      JOIN cluster_presence p ON p.account = t.name WHERE p.instance <> me LOOP
    IF octet_length(r.body) < 7900 THEN
      PERFORM pg_notify('zopiru_' || r.instance, r.body);
    ELSE
      INSERT INTO cluster_notes (body) VALUES (r.body) RETURNING id INTO note;
      PERFORM pg_notify('zopiru_' || r.instance, 'n' || note);
    END IF;
  END LOOP;
END $f$;
CREATE OR REPLACE FUNCTION cluster_hand(me TEXT, names TEXT[], bodies TEXT[]) RETURNS SETOF INT
LANGUAGE plpgsql AS $f$
DECLARE r RECORD; note BIGINT;
BEGIN
  FOR r IN SELECT t.i, p.instance, t.body
      FROM unnest(names, bodies) WITH ORDINALITY AS t(name, body, i)
      LEFT JOIN cluster_presence p ON p.account = t.name ORDER BY t.i LOOP
    IF r.instance IS NULL OR r.instance = me THEN
      RETURN NEXT r.i::int;
    ELSIF octet_length(r.body) < 7900 THEN
      PERFORM pg_notify('zopiru_' || r.instance, r.body);
    ELSE
      INSERT INTO cluster_notes (body) VALUES (r.body) RETURNING id INTO note;
      PERFORM pg_notify('zopiru_' || r.instance, 'n' || note);
    END IF;
  END LOOP;
END $f$;
CREATE OR REPLACE FUNCTION cluster_tell(channels TEXT[], bodies TEXT[]) RETURNS void
LANGUAGE plpgsql AS $f$
DECLARE r RECORD;
BEGIN
  FOR r IN SELECT t.channel, t.body FROM unnest(channels, bodies) WITH ORDINALITY
      AS t(channel, body, i) ORDER BY t.i LOOP
    PERFORM pg_notify(r.channel, r.body);
  END LOOP;
END $f$;
COMMENT ON FUNCTION cluster_send(TEXT, TEXT[], TEXT[]) IS 'zopiru cluster 2';
COMMIT;
)sql";
// Whether the tables and functions above are there already, as this program makes them (the
// comment changes with what they are).
constexpr char kSetUp[] =
    "SELECT coalesce(obj_description(to_regprocedure('cluster_send(text, text[], text[])'),"
    " 'pg_proc') = 'zopiru cluster 2', false)";

// Nothing the cluster writes is worth a wait for the disk.
constexpr char kBegin[] = "BEGIN";
constexpr char kNoFlush[] = "SET LOCAL synchronous_commit TO off";
constexpr char kCommit[] = "COMMIT";
// For the whole session of one of the cluster's connections, whose other writes say it anyway.
constexpr char kNoFlushHere[] = "SET synchronous_commit TO off";

constexpr char kRegister[] =
    "INSERT INTO cluster_instances (id, beat) VALUES ($1, now())"
    " ON CONFLICT (id) DO UPDATE SET beat = now()";
constexpr char kBeat[] = "UPDATE cluster_instances SET beat = now() WHERE id = $1 RETURNING id";
constexpr char kSweep[] =
    "WITH dead AS (DELETE FROM cluster_instances"
    " WHERE beat < now() - $1::float8 * interval '1 millisecond' RETURNING id)"
    " DELETE FROM cluster_presence WHERE instance IN (SELECT id FROM dead) RETURNING account";
constexpr char kSweepNotes[] =
    "DELETE FROM cluster_notes WHERE made < now() - interval '1 minute'";
constexpr char kClaim[] = "SELECT cluster_claim($1, $2, $3)";
constexpr char kSetStatus[] =
    "UPDATE cluster_presence SET status = $3 WHERE account = $2 AND instance = $1";
constexpr char kRelease[] = "DELETE FROM cluster_presence WHERE account = $2 AND instance = $1";
constexpr char kStatusElsewhere[] =
    "SELECT p.status FROM cluster_presence p JOIN cluster_instances i ON i.id = p.instance"
    " WHERE p.account = $1 AND p.instance <> $2"
    " AND i.beat >= now() - $3::float8 * interval '1 millisecond'";
constexpr char kSend[] = "SELECT cluster_send($1, $2, $3)";
// The numbers (from 1) of the envelopes that no other instance holds the addressee of.
constexpr char kHand[] = "SELECT i FROM cluster_hand($1, $2, $3) AS i";
constexpr char kTell[] = "SELECT cluster_tell($1, $2)";
constexpr char kTakeNote[] = "DELETE FROM cluster_notes WHERE id = $1 RETURNING body";
constexpr char kLeavePresence[] = "DELETE FROM cluster_presence WHERE instance = $1";
constexpr char kLeave[] = "DELETE FROM cluster_instances WHERE id = $1";

}  // namespace cluster_sql

namespace cluster_detail {

std::string new_instance_id() {
  uint8_t bytes[8];
  if (!base::random_fill(bytes)) {
    // No random source: the process id and the time are unique enough among live instances.
    return std::to_string(::getpid()) + "x" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

// Handovers taken by one transaction: enough that a busy instance needs few, few enough that
// a notification's queue is never held long.
constexpr std::size_t kHandBatch = 1000;
// Answers packed into one notification, under NOTIFY's bound of 8,000 bytes.
constexpr std::size_t kAnswersBytes = 7800;

// A notification's text holds no NUL: a payload's NULs (and so its backslashes) are escaped.
std::string escaped(const std::string& payload) {
  if (payload.find_first_of(std::string_view("\\\0", 2)) == std::string::npos) return payload;
  std::string out;
  out.reserve(payload.size() + 16);
  for (char c : payload) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == '0' ? '\0' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// The next line of `text` from `at` (which moves past it), or nullopt when none is left.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  if (at > text.size()) return std::nullopt;
  const std::size_t end = text.find('\n', at);
  const std::size_t stop = end == std::string_view::npos ? text.size() : end;
  std::string_view line = text.substr(at, stop - at);
  at = end == std::string_view::npos ? text.size() + 1 : end + 1;
  return line;
}

// The listening connection, made as the pool's are (the address's own settings win).
base::CHandle<PGconn, PQfinish> listening_connection(const std::string& conninfo,
                                                     const std::string& channel) {
  const char* keywords[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
  const char* values[] = {"10", conninfo.c_str(), "zopiru-server", nullptr};
  base::CHandle<PGconn, PQfinish> connection(PQconnectdbParams(keywords, values, 1));
  if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
    log_line(std::string("cluster: cannot listen: ") +
             (connection ? PQerrorMessage(connection.get()) : "out of memory"));
    return {};
  }
  PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  base::CHandle<PGresult, PQclear> result(
      PQexec(connection.get(), ("LISTEN \"" + channel + "\"").c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    log_line(std::string("cluster: cannot listen: ") + PQerrorMessage(connection.get()));
    return {};
  }
  return connection;
}

class PostgresCluster final : public Cluster {
 public:
  PostgresCluster(const std::string& conninfo, const PostgresClusterOptions& options)
      : conninfo_(conninfo),
        options_(options),
        id_(new_instance_id()),
        channel_("zopiru_" + id_),
        pool_(conninfo, Access::read_write, 4, 10, {}) {}

  ~PostgresCluster() override { stop(); }

  Result<void> open() {
    ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
    Connection& c = *lease;
    ZOPIRU_TRY_ASSIGN(Rows set_up, c.query(cluster_sql::kSetUp));
    ZOPIRU_TRY_ASSIGN(bool ready, set_up.boolean(0, 0));
    if (!ready) {
      ZOPIRU_TRY(c.query(cluster_sql::kSetupLock));
      auto made = c.script(cluster_sql::kSetup);
      if (!made) (void)c.script("ROLLBACK");
      ZOPIRU_TRY(c.query(cluster_sql::kSetupUnlock));
      ZOPIRU_TRY(made);
    }
    ZOPIRU_TRY(c.run(cluster_sql::kRegister, id_));
    if (::pipe(wake_) != 0) return base::unexpected(Error{"cannot make a pipe", ""});
    listener_ = listening_connection(conninfo_, channel_);
    if (!listener_) return base::unexpected(Error{"cannot listen on the instance's channel", ""});
    return {};
  }

  void start(ClusterEvents& events) override {
    events_ = &events;
    listening_ = std::thread([this] { listen(); });
    beating_ = std::thread([this] { beat(); });
    flushing_ = std::thread([this] { flush(); });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    stopping_.notify_all();
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (listening_.joinable()) listening_.join();
    if (beating_.joinable()) beating_.join();
    {
      // What is queued still goes (answers owed to other instances), then the flusher ends.
      std::lock_guard lock(hand_mutex_);
      hand_stopping_ = true;
    }
    hand_wake_.notify_all();
    if (flushing_.joinable()) flushing_.join();
    {
      // Outcomes that can no longer come: those envelopes' senders were never answered.
      std::lock_guard lock(hand_mutex_);
      awaited_.clear();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // The others see this instance's accounts as they now are: gone with it.
    write([&](Batch& b) { b.add(cluster_sql::kLeavePresence, id_).add(cluster_sql::kLeave, id_); },
          "leaving");
  }

  void claim(const std::string& name, const std::string& status) override {
    write([&](Batch& b) { b.add(cluster_sql::kClaim, id_, name, status); }, "claiming an account");
  }

  void set_status(const std::string& name, const std::string& status) override {
    write([&](Batch& b) { b.add(cluster_sql::kSetStatus, id_, name, status); }, "setting a status");
  }

  void release(const std::string& name) override {
    write([&](Batch& b) { b.add(cluster_sql::kRelease, id_, name); }, "releasing an account");
  }

  std::optional<std::string> status_elsewhere(const std::string& name) override {
    auto status = [&]() -> Result<std::optional<std::string>> {
      ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
      ZOPIRU_TRY_ASSIGN(Rows rows, (*lease).run(cluster_sql::kStatusElsewhere, name, id_,
                                                 options_.expiry.count()));
      if (rows.empty()) return std::optional<std::string>();
      ZOPIRU_TRY_ASSIGN(std::string text, rows.text(0, 0));
      return std::optional<std::string>(std::move(text));
    }();
    if (!status) {
      log_line("internal error: cluster: reading a presence: " + status.error().message);
      return std::nullopt;
    }
    return *status;
  }

  void send(const std::vector<std::pair<std::string, std::string>>& frames) override {
    std::vector<std::string> names;
    std::vector<std::string> bodies;
    for (const auto& [name, frame] : frames) {
      names.push_back(name);
      bodies.push_back("f" + name + "\n" + frame);
    }
    send_bodies(names, bodies);
  }

  void hand_over(Handover envelope, std::function<void(HandoverOutcome)> done) override {
    // A notification carries text only: what is not (the store takes bytes) is kept by the
    // sender's instance.
    if (!base::is_valid_utf8(envelope.payload) || !base::is_valid_utf8(envelope.from)) {
      return done({});
    }
    {
      std::lock_guard lock(hand_mutex_);
      if (!hand_stopping_) {
        const uint64_t seq = ++last_seq_;
        std::string body = "h" + envelope.to + "\n" + id_ + "\n" + std::to_string(seq) + "\n" +
                           (envelope.ephemeral ? "1" : "0") + "\n" + envelope.from + "\n" +
                           escaped(envelope.payload);
        awaited_.emplace(seq, Awaited{std::move(done), Clock::time_point::max()});
        handing_.push_back(Outgoing{std::move(envelope.to), std::move(body), seq});
        if (handing_.size() == 1) hand_wake_.notify_one();
        return;
      }
    }
    done({});
  }

  void end_session(const std::string& name, const std::string& digest) override {
    send_bodies({name}, {"e" + name + "\n" + digest});
  }

  void sign_out(const std::string& name, const std::string& asking) override {
    send_bodies({name}, {"s" + name + "\n" + asking});
  }

 private:
  void send_bodies(const std::vector<std::string>& names, const std::vector<std::string>& bodies) {
    if (names.empty()) return;
    write([&](Batch& b) { b.add(cluster_sql::kSend, id_, names, bodies); },
          "sending to other instances");
  }

  // One transaction, whose commit waits for no flush; a failure is logged.
  void write(const std::function<void(Batch&)>& statements, const char* what) {
    Batch batch;
    batch.add(cluster_sql::kBegin).add(cluster_sql::kNoFlush);
    statements(batch);
    batch.add(cluster_sql::kCommit);
    auto done = [&]() -> Result<void> {
      ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
      ZOPIRU_TRY((*lease).run(batch));
      return {};
    }();
    if (!done) log_line(std::string("internal error: cluster: ") + what + ": " + done.error().message);
  }

  // ---- envelopes between instances

  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    std::string to;
    std::string body;
    uint64_t seq;
  };
  struct Awaited {
    std::function<void(HandoverOutcome)> done;
    Clock::time_point deadline;  // max until handed over
  };

  // The answer to the envelope number `seq` of the instance `sender`, for the flusher to send.
  void answer(const std::string& sender, uint64_t seq, const std::string& answer) {
    std::lock_guard lock(hand_mutex_);
    if (hand_stopping_) return;
    answering_.emplace_back(sender, std::to_string(seq) + " " + answer + "\n");
    if (answering_.size() == 1) hand_wake_.notify_one();
  }

  // The one flusher: what the instance's lanes hand over and answer goes, in the order it came,
  // in as few transactions as the database's pace allows (what came during one goes in the
  // next). Outcomes not answered in time are given up on here.
  void flush() {
    std::unique_lock lock(hand_mutex_);
    for (;;) {
      std::vector<std::function<void(HandoverOutcome)>> expired;
      const auto now = Clock::now();
      for (auto it = awaited_.begin(); it != awaited_.end() && it->second.deadline <= now;) {
        expired.push_back(std::move(it->second.done));
        it = awaited_.erase(it);
      }
      if (!expired.empty()) {
        lock.unlock();
        log_line("cluster: " + std::to_string(expired.size()) +
                 " envelopes handed over were not answered in time; they are kept here");
        for (auto& done : expired) done({});
        lock.lock();
        continue;
      }
      if (handing_.empty() && answering_.empty()) {
        if (hand_stopping_) return;
        const auto next = awaited_.empty() ? Clock::time_point::max()
                                           : awaited_.begin()->second.deadline;
        if (next == Clock::time_point::max()) {
          hand_wake_.wait(lock);
        } else {
          hand_wake_.wait_until(lock, next);
        }
        continue;
      }
      std::vector<Outgoing> handing;
      if (handing_.size() <= kHandBatch) {
        handing.swap(handing_);
      } else {
        handing.assign(std::make_move_iterator(handing_.begin()),
                       std::make_move_iterator(handing_.begin() + kHandBatch));
        handing_.erase(handing_.begin(), handing_.begin() + kHandBatch);
      }
      std::vector<std::pair<std::string, std::string>> answering;
      answering.swap(answering_);
      const auto deadline = Clock::now() + options_.handover_wait;
      for (const auto& out : handing) {
        if (auto it = awaited_.find(out.seq); it != awaited_.end()) it->second.deadline = deadline;
      }
      lock.unlock();
      auto away = send_handovers(handing, answering);
      std::vector<std::function<void(HandoverOutcome)>> kept_here;
      lock.lock();
      for (std::size_t i = 0; i < handing.size(); ++i) {
        if (away && !(*away)[i]) continue;
        if (auto it = awaited_.find(handing[i].seq); it != awaited_.end()) {
          kept_here.push_back(std::move(it->second.done));
          awaited_.erase(it);
        }
      }
      lock.unlock();
      for (auto& done : kept_here) done({});
      lock.lock();
    }
  }

  // One transaction: the envelopes to their accounts' instances, the answers to theirs. Which
  // envelopes no other instance took (all of them when it failed).
  std::optional<std::vector<bool>> send_handovers(
      const std::vector<Outgoing>& handing,
      const std::vector<std::pair<std::string, std::string>>& answering) {
    std::vector<std::string> names;
    std::vector<std::string> bodies;
    for (const auto& out : handing) {
      names.push_back(out.to);
      bodies.push_back(out.body);
    }
    // Each instance's answers packed, in order, into as few notifications as fit.
    std::vector<std::string> channels;
    std::vector<std::string> packed;
    std::unordered_map<std::string, std::size_t> open;  // instance → its notification being filled
    for (const auto& [instance, line] : answering) {
      auto it = open.find(instance);
      if (it == open.end() || packed[it->second].size() + line.size() > kAnswersBytes) {
        channels.push_back("zopiru_" + instance);
        packed.push_back("a");
        it = open.insert_or_assign(instance, packed.size() - 1).first;
      }
      packed[it->second] += line;
    }
    // One implicit transaction: the fewer statements, the shorter the flusher's turn.
    Batch batch;
    batch.add(cluster_sql::kNoFlushHere);
    if (!names.empty()) batch.add(cluster_sql::kHand, id_, names, bodies);
    if (!channels.empty()) batch.add(cluster_sql::kTell, channels, packed);
    auto away = [&]() -> Result<std::vector<bool>> {
      ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
      ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, (*lease).run(batch));
      std::vector<bool> out(handing.size(), false);
      if (names.empty()) return out;
      const Rows& numbers = rows[1];
      for (int row = 0; row < numbers.size(); ++row) {
        ZOPIRU_TRY_ASSIGN(int64_t number, numbers.integer(row, 0));
        if (number >= 1 && static_cast<std::size_t>(number) <= out.size()) out[number - 1] = true;
      }
      return out;
    }();
    if (!away) {
      // The answers are lost with it: their senders keep those envelopes once their wait ends.
      log_line("internal error: cluster: handing envelopes over: " + away.error().message);
      return std::nullopt;
    }
    return std::move(*away);
  }

  void take_handover(std::string_view text) {
    std::size_t at = 1;
    auto name = next_line(text, at);
    auto sender = next_line(text, at);
    auto seq = next_line(text, at);
    auto ephemeral = next_line(text, at);
    auto from = next_line(text, at);
    if (!name || !sender || !seq || !ephemeral || !from || at > text.size()) return;
    Handover envelope{std::string(*name), std::string(*from), unescaped(text.substr(at)),
                      *ephemeral == "1"};
    const uint64_t number = std::strtoull(std::string(*seq).c_str(), nullptr, 10);
    events_->envelope_for(std::move(envelope),
                          [this, sender = std::string(*sender), number](const std::string& a) {
                            answer(sender, number, a);
                          });
  }

  void take_answers(std::string_view text) {
    std::size_t at = 1;
    while (auto line = next_line(text, at)) {
      const std::size_t space = line->find(' ');
      if (space == std::string_view::npos) continue;
      const uint64_t seq = std::strtoull(std::string(line->substr(0, space)).c_str(), nullptr, 10);
      std::function<void(HandoverOutcome)> done;
      {
        std::lock_guard lock(hand_mutex_);
        auto it = awaited_.find(seq);
        // Too late: the envelope was kept here meanwhile.
        if (it == awaited_.end()) continue;
        done = std::move(it->second.done);
        awaited_.erase(it);
      }
      done({true, std::string(line->substr(space + 1))});
    }
  }

  // ---- the listening thread

  void listen() {
    bool broke = false;
    while (!is_stopped()) {
      if (!listener_) {
        listener_ = listening_connection(conninfo_, channel_);
        if (!listener_) {
          wait(std::chrono::seconds(1));
          continue;
        }
        // What was sent while nobody listened is lost: the sockets start afresh.
        if (broke) events_->lost_touch();
      }
      pollfd fds[2] = {{PQsocket(listener_.get()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if (PQconsumeInput(listener_.get()) == 0) {
        log_line(std::string("cluster: the listening connection broke: ") +
                 PQerrorMessage(listener_.get()));
        listener_ = {};
        broke = true;
        continue;
      }
      while (PGnotify* notice = PQnotifies(listener_.get())) {
        std::string text = notice->extra;
        PQfreemem(notice);
        take(text);
      }
    }
    listener_ = {};
  }

  void take(const std::string& text) {
    if (text.size() < 2) return;
    const char kind = text[0];
    if (kind == 'h') return take_handover(text);
    if (kind == 'a') return take_answers(text);
    if (kind == 'n') {
      auto body = [&]() -> Result<std::optional<std::string>> {
        ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
        const int64_t id = std::strtoll(text.c_str() + 1, nullptr, 10);
        ZOPIRU_TRY_ASSIGN(Rows rows, (*lease).run(cluster_sql::kTakeNote, id));
        if (rows.empty()) return std::optional<std::string>();
        ZOPIRU_TRY_ASSIGN(std::string found, rows.text(0, 0));
        return std::optional<std::string>(std::move(found));
      }();
      if (!body) log_line("internal error: cluster: reading a note: " + body.error().message);
      if (body && *body && !(*body)->empty() && (**body)[0] != 'n') take(**body);
      return;
    }
    const auto line = text.find('\n');
    const std::string name = text.substr(1, line == std::string::npos ? line : line - 1);
    const std::string rest = line == std::string::npos ? std::string() : text.substr(line + 1);
    switch (kind) {
      case 'f': events_->frame_for(name, rest); break;
      case 'r': events_->replaced_elsewhere(name); break;
      case 'w': events_->envelopes_waiting(name); break;
      case 'e': events_->session_ended(name, rest); break;
      case 's': events_->signed_out(name, rest); break;
      default: break;
    }
  }

  // ---- the beating thread

  void beat() {
    while (wait(options_.beat)) {
      auto alive = [&]() -> Result<bool> {
        ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
        ZOPIRU_TRY_ASSIGN(Rows rows, (*lease).run(cluster_sql::kBeat, id_));
        return !rows.empty();
      }();
      if (!alive) {
        log_line("internal error: cluster: beating: " + alive.error().message);
        continue;
      }
      if (!*alive) {
        // Taken for dead: the others told this instance's contacts it was gone.
        log_line("cluster: this instance was taken for dead; its sockets start afresh");
        write([&](Batch& b) {
          b.add(cluster_sql::kLeavePresence, id_).add(cluster_sql::kRegister, id_);
        }, "registering again");
        events_->lost_touch();
      }
      auto gone = [&]() -> Result<std::vector<std::string>> {
        ZOPIRU_TRY_ASSIGN(auto lease, pool_.take());
        Batch batch;
        batch.add(cluster_sql::kSweep, options_.expiry.count())
            .add(cluster_sql::kSweepNotes);
        ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, (*lease).run(batch));
        std::vector<std::string> names;
        for (int i = 0; i < rows[0].size(); ++i) {
          ZOPIRU_TRY_ASSIGN(std::string name, rows[0].text(i, 0));
          names.push_back(std::move(name));
        }
        return names;
      }();
      if (!gone) {
        log_line("internal error: cluster: looking for dead instances: " + gone.error().message);
        continue;
      }
      if (!gone->empty()) {
        log_line("cluster: an instance died; " + std::to_string(gone->size()) +
                 " of its accounts are offline");
      }
      for (const auto& name : *gone) events_->gone_offline(name);
    }
  }

  // Waits `how_long`; false when stopped meanwhile.
  bool wait(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex_);
    return !stopping_.wait_for(lock, how_long, [&] { return stopped_; });
  }
  bool is_stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  const std::string conninfo_;
  const PostgresClusterOptions options_;
  const std::string id_;
  const std::string channel_;
  Pool pool_;
  ClusterEvents* events_ = nullptr;
  base::CHandle<PGconn, PQfinish> listener_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::thread listening_;
  std::thread beating_;

  // Envelopes between instances (guarded by hand_mutex_).
  std::mutex hand_mutex_;
  std::condition_variable hand_wake_;
  bool hand_stopping_ = false;
  uint64_t last_seq_ = 0;
  std::vector<Outgoing> handing_;                                // to hand over, in order
  std::vector<std::pair<std::string, std::string>> answering_;  // instance, answer line
  std::map<uint64_t, Awaited> awaited_;                          // handed over, by number
  std::thread flushing_;
};

}  // namespace cluster_detail
}  // namespace postgres_backend

base::Expected<std::unique_ptr<Cluster>, StoreError> open_postgres_cluster(
    const std::string& conninfo, const PostgresClusterOptions& options) {
  auto cluster =
      std::make_unique<postgres_backend::cluster_detail::PostgresCluster>(conninfo, options);
  if (auto opened = cluster->open(); !opened) {
    return base::unexpected(StoreError{"postgresql: " + opened.error().message});
  }
  return std::unique_ptr<Cluster>(std::move(cluster));
}

}  // namespace zopiru::server
