// Any line sent to the engine gets one JSON answer, {"ok": ...} or {"error": TEXT}, and
// any text the base64 reader accepts is the one the writer gives back for its bytes.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "line_protocol.h"
#include "temp_dir.h"
#include "zopiru/base/base64.h"

namespace {

zopiru::e2e::E2eState& engine() {
  static zopiru::testing::TempDir folder;
  static zopiru::e2e::E2eState* state = [] {
    auto* s = new zopiru::e2e::E2eState(folder.path() / "e2e");
    (void)zopiru::e2e::handle(*s, "open", {{"username", "alice"}});
    return s;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto bytes = zopiru::base::from_base64(input)) {
    if (zopiru::base::to_base64(*bytes) != input) abort();
  }

  auto& state = engine();
  if (!state.store) (void)zopiru::e2e::handle(state, "open", {{"username", "alice"}});
  zopiru::e2e::Json answer = zopiru::e2e::Json::parse(zopiru::e2e::answer_line(state, input));
  bool error_text = answer.contains("error") && answer["error"].is_string();
  bool ok_shape = answer.is_object() && answer.size() == 1 && (answer.contains("ok") || error_text);
  if (!ok_shape) abort();
  return 0;
}
