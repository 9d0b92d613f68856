// JSON from clients (a REST body, a WebSocket frame): bounded in depth before anything is
// built, and taken only as an object. The size is bounded before: by the body's or the
// frame's own limit.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace zopiru::server {

enum class JsonProblem {
  not_json,     // does not parse, or nests deeper than limits::kJsonDepthMax
  not_object,   // parses, but is not an object
};

// How deep `text` nests arrays and objects (0 for a scalar), counted without building it;
// brackets inside strings do not count. Stops counting past `stop_above`.
int json_depth(std::string_view text, int stop_above);

// The object `text` holds. An empty body counts as an empty object where `empty_is_object`.
std::optional<nlohmann::json> read_json_object(std::string_view text, bool empty_is_object,
                                               JsonProblem* problem = nullptr);

// Field access as the protocol reads fields: null when the object has no such field or it is
// not of that type.
const std::string* string_field(const nlohmann::json& object, const char* name);
const nlohmann::json* field(const nlohmann::json& object, const char* name);

// Serialises an answer: non-ASCII characters as they are, never failing on a bad byte.
std::string json_text(const nlohmann::ordered_json& value);

// Appends `text` to `out` as a JSON string, quotes included, as json_text writes strings: for
// the frames sent by the thousand, built without a tree. `text` is UTF-8, as every string that
// read_json_object gives is; its bytes past ASCII go as they are.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zopiru::server
