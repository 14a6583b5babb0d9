// tovustore::durable::StoreError and the result type of store operations.
//
// Kinds: Io (operating-system failures and the single-writer refusal),
// Corrupt (a damaged image or log; nothing is repaired) and Denied (the
// engine's form of the single-writer refusal). display() is the text callers
// put after their step ("flush: io: ..."); debug() is Io("...") and so on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovustore::durable {

enum class StoreErrorKind { Io, Corrupt, Denied };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Io;
  std::string text;

  static StoreError io(std::string t) { return {StoreErrorKind::Io, std::move(t)}; }
  static StoreError corrupt(std::string t) { return {StoreErrorKind::Corrupt, std::move(t)}; }
  static StoreError denied(std::string t) { return {StoreErrorKind::Denied, std::move(t)}; }
  // Io holding the system's text for errno `err`.
  static StoreError os(int err);

  // "io: {}", "corrupt: {}" or "no portal: {}".
  std::string display() const;
  // Io("{}"), Corrupt("{}") or Denied("{}"), the text escaped as a string literal.
  std::string debug() const;

  bool operator==(const StoreError&) const = default;
};

// A value or a StoreError.
template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  StoreResult(StoreError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const StoreError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StoreError> v_;
};

template <>
class [[nodiscard]] StoreResult<void> {
 public:
  StoreResult() = default;
  StoreResult(StoreError e) : err_(std::move(e)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const StoreError& error() const { return *err_; }

 private:
  std::optional<StoreError> err_;
};

using StoreStatus = StoreResult<void>;

}  // namespace tovustore::durable

// Return a failed StoreResult from the enclosing function.
#define STORE_TRY(expr)                                  \
  do {                                                   \
    auto&& store_try_r_ = (expr);                        \
    if (!store_try_r_.ok()) return store_try_r_.error(); \
  } while (0)
