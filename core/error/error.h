// Failures as values. An Error is either empty (no failure) or carries a
// message and, when it was wrapped, the cause it wraps. Wrapping with a short
// lower-case phrase gives the text "phrase: cause", so a message reads outer
// step first. Errors are immutable and cheap to copy; any thread may read one.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace core {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with exactly `message` as its text.
  static Error New(std::string message,
                   std::source_location where = std::source_location::current());

  // Wraps `cause` with `phrase`; the text becomes "phrase: <cause text>".
  // Wrapping the empty error gives the empty error.
  static Error Wrap(const Error& cause, std::string_view phrase,
                    std::source_location where = std::source_location::current());

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text, outer phrase first; empty for the empty error.
  const std::string& message() const;
  // The wrapped cause; the empty error when this one was made with New.
  Error cause() const;
  // Where the error was made or wrapped, for debugging.
  std::source_location where() const;

  // True when `target` is this error or any error in its cause chain.
  // Identity, not text: sentinels made once with New compare as themselves.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that stands in its place.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // `error` must not be empty.
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure; the empty error on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core
