// Errors as values. `Expected<T, E>` holds either a T or an E; `Expected<void, E>` holds
// either nothing or an E. Every module of the program reports failure through this type;
// exceptions never cross a module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zopiru::base {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& value) : v_(std::in_place_index<0>, value) {}
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Expected> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(!has_value());
    return *err_;
  }
  const E& error() const& {
    assert(!has_value());
    return *err_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*err_);
  }

 private:
  std::optional<E> err_;
};

}  // namespace zopiru::base

// Returns the error of an Expected expression from the enclosing function, which must return
// an Expected (or anything an Unexpected converts to). `ZOPIRU_TRY_ASSIGN(var, expr)` declares
// `var` holding the value on success.
#define ZOPIRU_CONCAT_INNER(a, b) a##b
#define ZOPIRU_CONCAT(a, b) ZOPIRU_CONCAT_INNER(a, b)
#define ZOPIRU_TRY(expr)                                                   \
  do {                                                                     \
    auto&& zopiru_try_result_ = (expr);                                    \
    if (!zopiru_try_result_) {                                             \
      return ::zopiru::base::unexpected(std::move(zopiru_try_result_).error()); \
    }                                                                      \
  } while (0)
#define ZOPIRU_TRY_ASSIGN(var, expr) \
  ZOPIRU_TRY_ASSIGN_IMPL(ZOPIRU_CONCAT(zopiru_try_, __LINE__), var, expr)
#define ZOPIRU_TRY_ASSIGN_IMPL(tmp, var, expr)               \
  auto tmp = (expr);                                         \
  if (!tmp) {                                                \
    return ::zopiru::base::unexpected(std::move(tmp).error()); \
  }                                                          \
  var = std::move(tmp).value()
