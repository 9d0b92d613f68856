// The frames the load generator writes and reads. An envelope's payload looks like the page's
// own (`{"v":2,"t":"m","d":"<base64 of 200 bytes>"}`); its first bytes carry, for the generator
// only, when it was sent and by whom, so that its arrival gives the time it took.
//
// The servers answer compact JSON; the generator reads only the few fields it needs, by name,
// without building the whole value: at a few hundred thousand frames a second, its own parsing
// must not be what is measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zopiru::load {

// The bytes of an envelope's data: 200, as a short text message's sealed form.
inline constexpr std::size_t kEnvelopeBytes = 200;

struct Stamp {
  std::int64_t sent_ns = 0;  // the generator's steady clock
  std::uint32_t sender = 0;
  std::uint32_t seq = 0;
};

std::int64_t now_ns();

// {"type":"send","id":...,"to":...,"payload":"{\"v\":2,\"t\":\"m\",\"d\":\"...\"}"}
std::string send_frame(std::string_view id, std::string_view to, const Stamp& stamp);

// The raw text of a top-level string field (escapes left as they are), or nullopt. The field's
// name is looked for as `"name":"`, which cannot occur inside a JSON string (its quotes would be
// escaped).
std::optional<std::string_view> string_field(std::string_view frame, std::string_view name);

// The stamp of a `message` frame's payload, when it is one of the generator's envelopes.
std::optional<Stamp> read_stamp(std::string_view frame);

std::string base64(std::string_view bytes);

}  // namespace zopiru::load
