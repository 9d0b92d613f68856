/*
 * Starts a child program with its standard input and output wired to pipes, then trades one JSON
 * line per request with it. exchange writes the whole request line, then reads until a newline,
 * keeping any bytes past it in pending_ for the next answer. call, refused, bytes and message sit
 * on exchange and record an answer of the wrong kind as a gtest failure, returning an empty value.
 * The destructor closes the write end first so the child sees end of input, then waits for it.
 */
#include "peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zopiru/base/base64.h"

namespace interop {

std::string base64(mls::ByteView bytes) { return zopiru::base::to_base64(bytes); }

// Bad text records a failure and yields empty bytes, so the test goes on.
mls::Bytes from_base64(const std::string& text) {
  auto bytes = zopiru::base::from_base64(text);
  EXPECT_TRUE(bytes) << "not base64: " << text;
  return bytes.value_or(mls::Bytes{});
}

#if defined(ZOPIRU_NODE) && defined(ZOPIRU_PEER_SCRIPT)
Peer::Peer() : Peer(std::vector<std::string>{ZOPIRU_NODE, ZOPIRU_PEER_SCRIPT}) {}
#endif

Peer::Peer(const std::vector<std::string>& argv) {
  // A peer that died must fail the test, not kill it on the next write.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The child closes its copy of the write end too; otherwise its own stdin would never reach
    // end of file.
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Only reached when execv fails; _exit skips the parent's exit handlers copied into the child.
    _exit(127);
  }
  // Closing the child's ends lets a read here return 0 once the child exits.
  close(in[0]);
  close(out[1]);
  to_peer_ = in[1];
  from_peer_ = out[0];
  // With pid_ negative, the destructor closes the pipes but skips waitpid.
  if (pid_ < 0) ADD_FAILURE() << "fork: " << errno;
}

Peer::~Peer() {
  if (to_peer_ >= 0) close(to_peer_);  // the peer ends when its input does
  if (from_peer_ >= 0) close(from_peer_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

Json Peer::exchange(const Json& request) {
  std::string line = request.dump() + "\n";
  // write may send only part of the line, so it repeats from the offset done.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = write(to_peer_, line.data() + done, line.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "the peer stopped reading";
      return Json{{"error", "no peer"}};
    }
    done += static_cast<size_t>(n);
  }
  for (;;) {
    // A single read can bring several lines, so a buffered answer is used before reading again.
    if (size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return Json::parse(answer);
    }
    char buffer[65536];
    ssize_t n = read(from_peer_, buffer, sizeof buffer);
    if (n <= 0) {
      ADD_FAILURE() << "the peer stopped answering (is `npm ci` done in tests/interop?)";
      return Json{{"error", "no peer"}};
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

Json Peer::call(const Json& request) {
  Json answer = exchange(request);
  if (!answer.contains("ok")) {
    ADD_FAILURE() << request.value("cmd", "?") << ": " << answer.value("error", answer.dump());
    return nullptr;
  }
  return answer["ok"];
}

std::string Peer::refused(const Json& request) {
  Json answer = exchange(request);
  if (!answer.contains("error")) {
    ADD_FAILURE() << request.value("cmd", "?") << " was accepted: " << answer.dump();
    return {};
  }
  return answer["error"].get<std::string>();
}

mls::Bytes Peer::bytes(const Json& request, const char* field) {
  Json ok = call(request);
  // A failed call returns null, which leads here to empty bytes.
  if (!ok.is_object() || !ok[field].is_string()) return {};
  return from_base64(ok[field].get<std::string>());
}

mls::MLSMessage Peer::message(const Json& request, const char* field) {
  auto decoded = mls::tls::decode<mls::MLSMessage>(bytes(request, field));
  EXPECT_TRUE(decoded) << request.value("cmd", "?") << ": " << decoded.error().to_string();
  return decoded ? std::move(decoded).value() : mls::MLSMessage{};
}

}  // namespace interop
