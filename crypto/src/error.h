// The engine's error. `Msg` is a finished French text shown as it is; `Db` is a failure of
// the database layer, which only `handle` turns into text. Every engine operation answers
// `Result<T>`: its value or one of these.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "zopiru/base/expected.h"
#include "zopiru/base/sqlite.h"

namespace zopiru::e2e {

struct E2eError {
  struct Msg {
    std::string text;
  };
  struct Db {
    base::sqlite::Error error;
  };

  E2eError(Msg m) : value(std::move(m)) {}
  // Implicit, so that `ZOPIRU_TRY` on a database call hands its failure straight up.
  E2eError(base::sqlite::Error e) : value(Db{std::move(e)}) {}

  std::variant<Msg, Db> value;
};

template <class T>
using Result = base::Expected<T, E2eError>;

// A fixed text.
inline base::Unexpected<E2eError> fail(std::string text) {
  return {E2eError::Msg{std::move(text)}};
}

// A composite text: the context, " : ", then the underlying library's one-line diagnostic.
inline base::Unexpected<E2eError> fail(std::string_view context, std::string_view diagnostic) {
  std::string text(context);
  text += " : ";
  text += diagnostic;
  return {E2eError::Msg{std::move(text)}};
}

}  // namespace zopiru::e2e
