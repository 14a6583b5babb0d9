// core::Result<T, E>: the one result template of the code base. It holds
// either a value or an error. The default error, core::Error, is a finished
// lower-case sentence with a small kind beside it: callers branch on the
// kind, never on the text. Callers add their step in front with `context`
// ("opening store: ..."), which keeps the kind.
//
// Another error type E (the store's StoreError) converts to core::Error in
// one place, its own conversion operator; a Result<T> can be built from such
// an error directly.
//
// Not thread-safe by itself; a Result is a plain value.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

enum class ErrorKind {
  other,      // none of the below
  not_found,  // the thing asked for does not exist
  denied,     // not allowed, or held by someone else
  busy,       // in use right now; retrying later may work
  corrupt,    // stored or received bytes do not decode
  io,         // the operating system or a device failed
  invalid,    // the request or input is malformed
  timeout,    // a deadline passed
  refused,    // the other side could not be reached or turned the connection away
  closed,     // the other side ended the connection
  unknown,    // the request left but no answer came: it may have been carried out
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  // A foreign error through its one conversion to E.
  template <class F>
    requires(!std::same_as<F, E> && !std::same_as<F, T> && std::convertible_to<F, E> &&
             !std::convertible_to<F, T>)
  Result(F e) : v_(std::in_place_index<1>, E(std::move(e))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // core::Error: its text. Any other E: the error itself.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) return (std::get<1>(v_).text);
    else return (std::get<1>(v_));
  }
  const E& failure() const { return std::get<1>(v_); }
  E take_error() const { return std::get<1>(v_); }
  ErrorKind kind() const
    requires std::convertible_to<E, Error>
  { return Error(failure()).kind; }

  // The error with a step in front: "step: error", same kind.
  Error context(const std::string& step) const
    requires std::convertible_to<E, Error>
  {
    Error e(failure());
    return Error{step + ": " + e.text, e.kind};
  }

  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : err_(std::move(e)), failed_(true) {}
  template <class F>
    requires(!std::same_as<F, E> && std::convertible_to<F, E>)
  Result(F e) : err_(E(std::move(e))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) return (err_.text);
    else return (err_);
  }
  const E& failure() const { return err_; }
  E take_error() const { return err_; }
  ErrorKind kind() const
    requires std::convertible_to<E, Error>
  { return Error(err_).kind; }
  Error context(const std::string& step) const
    requires std::convertible_to<E, Error>
  {
    Error e(err_);
    return Error{step + ": " + e.text, e.kind};
  }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace core

// Propagate a failed Result from the enclosing function.
#define CORE_TRY(expr)                                      \
  do {                                                      \
    auto&& core_try_r_ = (expr);                            \
    if (!core_try_r_.ok()) return core_try_r_.take_error(); \
  } while (0)
