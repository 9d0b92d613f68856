/*
 * Turns request text into a parsed JSON object, refusing NUL bytes, a leading byte-order mark and
 * nesting past the bound before the parser runs. It also offers field lookups that read a wrong
 * type as absent. For output, it serializes JSON compactly and writes JSON string literals.
 */
#include "zopiru/server/json_input.h"

#include "zopiru/server/limits.h"

namespace zopiru::server {

// Counts bracket nesting outside strings; for `{"a":[1]}` it returns 2.
int json_depth(std::string_view text, int stop_above) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops early: with `stop_above` 2, "[[[" returns 3 at the third bracket without reading
      // further.
      if (deepest > stop_above) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> read_json_object(std::string_view text, bool empty_is_object,
                                               JsonProblem* problem) {
  auto refuse = [&](JsonProblem why) -> std::optional<nlohmann::json> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  // Without `empty_is_object`, empty text reaches the parser and comes back as not_json.
  if (text.empty() && empty_is_object) return nlohmann::json::object();
  // The parser stops at a NUL byte as if the text ended there, and steps over a byte-order mark
  // at the start: neither is JSON text, and what follows a NUL would go unread.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xef\xbb\xbf")) {
    return refuse(JsonProblem::not_json);
  }
  // The scan runs first so that deeply nested text never reaches the parser.
  if (json_depth(text, limits::kJsonDepthMax) > limits::kJsonDepthMax) {
    return refuse(JsonProblem::not_json);
  }
  // With exceptions off, a parse error yields a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return refuse(JsonProblem::not_json);
  if (!value.is_object()) return refuse(JsonProblem::not_object);
  return value;
}

const nlohmann::json* field(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_field(const nlohmann::json& object, const char* name) {
  const auto* value = field(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string json_text(const nlohmann::ordered_json& value) {
  // Compact output that keeps non-ASCII as UTF-8; invalid UTF-8 is replaced by U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // the start of the run of bytes that go as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass unchanged; only control bytes, quotes and backslashes are
    // escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

}  // namespace zopiru::server
