// core::Result<T>: the one result type of the code base. It holds either a
// value or an error text (a finished lower-case sentence). Callers add their
// step in front with `context` ("opening store: ...").
//
// Not thread-safe by itself; a Result is a plain value.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() const { return std::get<1>(v_); }

  // The error with a step in front: "step: error".
  Error context(const std::string& step) const { return Error{step + ": " + error()}; }

  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.text; }
  Error take_error() const { return err_; }
  Error context(const std::string& step) const { return Error{step + ": " + err_.text}; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return Status(); }

}  // namespace core

// Propagate a failed Result from the enclosing function.
#define CORE_TRY(expr)                                   \
  do {                                                   \
    auto&& core_try_r_ = (expr);                         \
    if (!core_try_r_.ok()) return core_try_r_.take_error(); \
  } while (0)
