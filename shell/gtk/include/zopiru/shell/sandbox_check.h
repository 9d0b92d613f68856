// Whether the web processes can run in WebKit's bubblewrap sandbox on this system. Finding out
// runs bubblewrap once in the namespaces WebKit asks for, which takes tens of milliseconds: the
// check starts when the object is made, beside the rest of the start, and the shell takes its
// answer when it makes the web context. This header keeps GTK out of its includers.
#pragma once

#include <future>
#include <optional>
#include <string>

namespace zopiru::shell {

class SandboxCheck {
 public:
  // Starts the check on a thread of its own; where no thread can be had, refusal() runs it.
  SandboxCheck();
  // Waits for a check still running.
  ~SandboxCheck();
  SandboxCheck(SandboxCheck&&) noexcept = default;
  SandboxCheck& operator=(SandboxCheck&&) noexcept = default;

  // Why the web processes cannot be sandboxed here (a French text naming the cause), or
  // nothing when they can. Waits for the check the first time; the same answer after.
  const std::optional<std::string>& refusal();

 private:
  std::future<std::optional<std::string>> running_;
  std::optional<std::optional<std::string>> answer_;
};

}  // namespace zopiru::shell
