#include "zopiru/server/flat_json.h"

#include "zopiru/base/utf8.h"

namespace zopiru::server {
namespace flat_json_detail {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void skip_space() {
    while (at_ < s_.size() && is_space(s_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    // `substr` clamps at the end, so a word cut short by the end of the text, such as "tru", just
    // fails to match.
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool at_end() const { return at_ == s_.size(); }
  // The '\0' returned at the end matches no branch in `read_flat_object`, so a text that stops
  // before a value is refused.
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }

  // A string at the opening quote; false for anything this reader leaves to the full parser.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    // `plain` marks where the current run of unescaped bytes starts; the run is appended only at a
    // backslash or the closing quote, so plain text costs one append.
    std::size_t plain = at_;
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        out.append(s_.substr(plain, at_ - plain));
        ++at_;
        return true;
      }
      // JSON forbids raw control bytes inside strings.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // The loop relies on `next_code_point` to move `at_` past the sequence, since it does not
        // advance here itself.
        if (!base::next_code_point(s_, at_)) return false;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      out.append(s_.substr(plain, at_ - plain));
      // A backslash as the last byte has no escape letter after it.
      if (at_ + 1 >= s_.size()) return false;
      switch (s_[at_ + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;  // \u, or not an escape at all
      }
      // Steps over the backslash and its letter; the next plain run starts after them.
      at_ += 2;
      plain = at_;
    }
    // The text ended before the closing quote.
    return false;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace flat_json_detail

const FlatObject::Field* FlatObject::find(std::string_view key) const {
  // The last one given is the one that counts, as in the parser's object.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    // For `{"a":"x","a":true}`, `find("a")` returns the boolean.
    if (it->key == key) return &*it;
  }
  return nullptr;
}

const std::string* FlatObject::string_field(std::string_view key) const {
  const Field* f = find(key);
  // A field of the wrong kind reads as absent.
  return f != nullptr && f->kind == Kind::string ? &f->text : nullptr;
}

std::optional<bool> FlatObject::bool_field(std::string_view key) const {
  const Field* f = find(key);
  if (f == nullptr || f->kind != Kind::boolean) return std::nullopt;
  return f->value;
}

std::vector<std::string_view> FlatObject::keys() const {
  std::vector<std::string_view> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.key);
  return out;
}

std::optional<FlatObject> read_flat_object(std::string_view text) {
  flat_json_detail::Reader r(text);
  FlatObject object;
  r.skip_space();
  if (!r.take('{')) return std::nullopt;
  r.skip_space();
  if (!r.take('}')) {
    for (;;) {
      FlatObject::Field field{};
      // Keys must start right at a quote; the `skip_space` calls before each key make that hold.
      if (!r.string(field.key)) return std::nullopt;
      r.skip_space();
      if (!r.take(':')) return std::nullopt;
      r.skip_space();
      if (r.peek() == '"') {
        field.kind = FlatObject::Kind::string;
        if (!r.string(field.text)) return std::nullopt;
      } else if (r.take_word("true")) {
        field.kind = FlatObject::Kind::boolean;
        field.value = true;
      } else if (r.take_word("false")) {
        field.kind = FlatObject::Kind::boolean;
        field.value = false;
      } else if (r.take_word("null")) {
        field.kind = FlatObject::Kind::null;
      } else {
        return std::nullopt;  // a number or a nested value: the full parser reads it
      }
      object.fields_.push_back(std::move(field));
      r.skip_space();
      if (r.take('}')) break;
      // After a comma the loop demands a key, so `{"a":true,}` fails at the brace.
      if (!r.take(',')) return std::nullopt;
      r.skip_space();
    }
  }
  r.skip_space();
  if (!r.at_end()) return std::nullopt;
  return object;
}

}  // namespace zopiru::server
