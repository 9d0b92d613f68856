// The independent MLS peer (tests/interop/peer.mjs, over ts-mls) as a child process spoken to
// line by line: one JSON request out, one JSON answer back. Byte strings cross as base64.
// Any program that answers {"ok": ...} or {"error": TEXT} per line, `zopiru-e2e` among them,
// can be driven the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <string>
#include <vector>

#include "mls/error.h"
#include "mls/messages.h"

namespace interop {

using Json = nlohmann::json;

std::string base64(mls::ByteView bytes);
mls::Bytes from_base64(const std::string& text);

class Peer {
 public:
  // Starts `node peer.mjs`; the test fails when it cannot.
  Peer();
  // Starts the program and arguments of `argv`.
  explicit Peer(const std::vector<std::string>& argv);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The answer's "ok" value; a test failure (and null) when the peer answered an error.
  Json call(const Json& request);
  // The error text of a request that must fail; a test failure when it succeeded.
  std::string refused(const Json& request);

  // Shorthands for the commands whose answer carries bytes.
  mls::Bytes bytes(const Json& request, const char* field);
  mls::MLSMessage message(const Json& request, const char* field);

 private:
  Json exchange(const Json& request);

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string pending_;  // bytes read past the last line
};

}  // namespace interop
