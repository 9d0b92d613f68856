// The JSON a client sends (a REST body, a WebSocket frame) as the protocol reads it: bounded in
// depth before it is built, taken only as an object, its texts then counted, trimmed and
// cased by the rules. The input is the text itself. Beyond not crashing:
// - the depth counted without building is the depth the parser goes to in the text, so the
//   bound holds on what is built and refuses nothing for a depth the text does not have;
// - a refusal as not JSON is for that bound or because the parser refuses the text too, and
//   nothing is taken that the parser would not read whole (a NUL, a byte-order mark);
// - an object taken is written back (json_text) as a text that reads as the same object;
// - a text read flat (read_flat_object, the relay's reading) is an object read_json_object
//   takes too, with the same strings and booleans, and nothing else but nulls;
// - the rules' counts of a text hold together (a character is one or two UTF-16 units), a
//   trimmed text is a part of it, an identifier they take passes as typed again.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zopiru/server/flat_json.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/rules.h"

namespace json_input_fuzz {

using namespace zopiru::server;

// How deep the parser goes into the text, which may be deeper than what it builds: a key given
// twice keeps its last value only.
struct Deepest final : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  int deepest = 0;
  bool enter() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// The value's nesting as json_depth counts it in text: 0 for a scalar.
int depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check_text(const std::string& text) {
  const std::size_t points = code_points(text);
  const std::size_t units = utf16_units(text);
  if (units < points || units > 2 * points || points > text.size()) abort();
  const std::string_view trimmed = trim_blanks(text);
  if (!trimmed.empty() && (trimmed.data() < text.data() ||
                           trimmed.data() + trimmed.size() > text.data() + text.size())) {
    abort();
  }
  const std::string name = normalize_username(text);
  if (is_username(name) && normalize_username(name) != name) abort();
  (void)username_problem(name);
  (void)is_reserved(name);
  (void)password_problem(&text);
  (void)text_problem(&text, "Pseudo");
  (void)phrase_problem(normalize_phrase(text));
  (void)normalize_status(&text);
  (void)is_key_package(text);
  (void)is_descriptor_id(text);
  (void)lower_case(text);
}

// Every text in the value, keys too; its nesting is bounded by now.
void check_texts(const nlohmann::json& value) {
  if (value.is_string()) return check_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      check_text(key);
      check_texts(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) check_texts(child);
  }
}

void check_flat(std::string_view text) {
  const auto flat = read_flat_object(text);
  if (!flat) return;
  const auto taken = read_json_object(text, false);
  if (!taken) abort();
  for (const std::string_view key : flat->keys()) {
    if (!taken->contains(key)) abort();
  }
  for (const auto& [key, value] : taken->items()) {
    const std::string* s = flat->string_field(key);
    const std::optional<bool> b = flat->bool_field(key);
    if (value.is_string() != (s != nullptr) || value.is_boolean() != b.has_value()) abort();
    if (s != nullptr && *s != value.get_ref<const std::string&>()) abort();
    if (b && *b != value.get<bool>()) abort();
    if (!value.is_string() && !value.is_boolean() && !value.is_null()) abort();
  }
}

void check(std::string_view text) {
  check_flat(text);
  JsonProblem problem{};
  const auto taken = read_json_object(text, false, &problem);
  const int counted = json_depth(text, INT_MAX);
  // The parser alone, without the bound (the input is a few kilobytes at most here), where it
  // reads the whole text: it would stop at a NUL and step over a byte-order mark.
  const bool whole_text =
      text.find('\0') == std::string_view::npos && !text.starts_with("\xef\xbb\xbf");
  const auto parsed = whole_text ? nlohmann::json::parse(text.begin(), text.end(), nullptr, false)
                                 : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!parsed.is_discarded()) {
    Deepest sax;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax) || sax.deepest != counted ||
        depth_of(parsed) > counted) {
      abort();
    }
  }

  if (!taken) {
    if (problem == JsonProblem::not_object) {
      if (parsed.is_discarded() || parsed.is_object()) abort();
    } else if (counted <= limits::kJsonDepthMax && !parsed.is_discarded()) {
      abort();  // refused, yet within the bound and read by the parser
    }
    return;
  }
  if (!whole_text || !taken->is_object() || counted > limits::kJsonDepthMax ||
      depth_of(*taken) > counted) {
    abort();
  }
  if (parsed != *taken) abort();
  const std::string written = json_text(nlohmann::ordered_json(*taken));
  const auto again = read_json_object(written, false);
  if (!again || *again != *taken) abort();

  check_texts(*taken);
  for (const char* name : {"type", "token", "to", "id", "payload", "status", "password", "code"}) {
    const std::string* s = string_field(*taken, name);
    const nlohmann::json* f = field(*taken, name);
    if ((s != nullptr) != (f != nullptr && f->is_string())) abort();
  }
}

}  // namespace json_input_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_input_fuzz::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
