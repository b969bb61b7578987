#pragma once
// Errors are values. An Error carries the HTTP status the dispatcher answers
// with (500 for anything that is not a deliberate answer), the user-facing
// message, and for upload conflicts the offset the sender must resume from.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace wf {

struct Error {
  int status = 500;
  std::string message;
  std::optional<int64_t> offset;
  // The client is gone or sent a broken body: the connection is dropped
  // without an answer.
  bool disconnected = false;

  const std::string& text() const { return message; }
};

inline Error httpError(int status, std::string message) {
  return Error{status, std::move(message), std::nullopt, false};
}
inline Error httpErrorAt(int status, std::string message, int64_t offset) {
  return Error{status, std::move(message), offset, false};
}
// An internal failure: answered with 500 and logged.
inline Error internalError(std::string message) {
  return Error{500, std::move(message), std::nullopt, false};
}
inline Error errDisconnected() { return Error{0, "Kết nối bị ngắt", std::nullopt, true}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& takeError() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error&& takeError() { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace wf
