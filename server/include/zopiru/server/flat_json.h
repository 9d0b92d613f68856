// The WebSocket's frames read without building a JSON tree: most are flat objects of strings
// (a `send`, above all), and the relay reads one for each envelope.
//
// `read_flat_object` takes only what it is sure of: one object, with whitespace around it,
// whose values are strings (their escapes but \u decoded), true, false or null, its texts
// well-formed UTF-8. For anything else (a number, a nested value, a \u escape, text that is not
// JSON at all) it answers nullopt, and the caller reads the text with read_json_object, which
// decides. What it takes, read_json_object would take as the same object: a key given twice
// keeps its last value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zopiru::server {

class FlatObject {
 public:
  enum class Kind { string, boolean, null };

  // The field's text when it is a string; null otherwise (absent, or another kind).
  const std::string* string_field(std::string_view key) const;
  // The field's value when it is true or false.
  std::optional<bool> bool_field(std::string_view key) const;
  // The keys as given, in order (one given twice, twice).
  std::vector<std::string_view> keys() const;

 private:
  friend std::optional<FlatObject> read_flat_object(std::string_view text);
  struct Field {
    std::string key;
    Kind kind;
    std::string text;  // a string's
    bool value;        // a boolean's
  };
  const Field* find(std::string_view key) const;
  std::vector<Field> fields_;
};

std::optional<FlatObject> read_flat_object(std::string_view text);

}  // namespace zopiru::server
