// Result<T>: a value or a KvrError, shaped like std::expected so that it can become a
// rename once both compilers offer it. Nothing in kvr_core throws across a module
// boundary; every fallible operation returns one of these.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "kvr_core/error.hpp"

namespace kvr_core {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

// Shorthand for returning an error: `return fail(KvrError::message("..."));`
inline Unexpected<KvrError> fail(KvrError e) { return Unexpected<KvrError>(std::move(e)); }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, KvrError> &&
           !std::is_same_v<std::decay_t<U>, Unexpected<KvrError>>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  Result(Unexpected<KvrError> e)
      : state_(std::in_place_index<1>, std::move(e).error()) {}         // NOLINT
  Result(KvrError e) : state_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const KvrError& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  KvrError&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, KvrError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected<KvrError> e) : error_(std::move(e).error()), failed_(true) {}  // NOLINT
  Result(KvrError e) : error_(std::move(e)), failed_(true) {}                      // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const KvrError& error() const& {
    assert(failed_);
    return error_;
  }
  KvrError&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  KvrError error_;
  bool failed_ = false;
};

}  // namespace kvr_core

// Propagates the error of a Result expression; evaluates to nothing on success.
// Used as: KVR_TRY(os::fsync(fd));
#define KVR_TRY(expr)                                                                  \
  do {                                                                                 \
    auto&& kvr_try_result_ = (expr);                                                   \
    if (!kvr_try_result_) return ::kvr_core::fail(std::move(kvr_try_result_).error()); \
  } while (0)

// Binds the value of a Result expression to `decl`, or returns its error.
// Used as: KVR_ASSIGN(auto text, os::read_file(path));
#define KVR_CONCAT_INNER_(a, b) a##b
#define KVR_CONCAT_(a, b) KVR_CONCAT_INNER_(a, b)
#define KVR_ASSIGN(decl, expr) KVR_ASSIGN_IMPL_(KVR_CONCAT_(kvr_assign_, __LINE__), decl, expr)
#define KVR_ASSIGN_IMPL_(tmp, decl, expr)                    \
  auto tmp = (expr);                                         \
  if (!tmp) return ::kvr_core::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
