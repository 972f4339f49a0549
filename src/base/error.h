// Errors as values: a message, an optional cause, and identity for the single error values.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mfs {

class Error {
 public:
  // A new error, distinct from every other one.
  explicit Error(std::string message);

  // The outer text, ": " and the cause's message; the cause stays reachable through Cause().
  static Error Wrap(std::string_view outer, const Error& cause);
  // An error of a system call: the context, ": " and the system's reason in lower case
  // ("read ptm: input/output error"), or the reason alone when the context is empty. Errno()
  // gives errnum back.
  static Error FromErrno(std::string_view context, int errnum);
  // An error with a type name (such as "ErrFailedFileExistsCheck") that IsType recognises.
  static Error Typed(std::string_view type, std::string message, std::optional<Error> cause);

  const std::string& Message() const;
  std::optional<Error> Cause() const;
  int Errno() const;

  // True when this error is `target`, or wraps it somewhere down its chain of causes.
  bool Is(const Error& target) const;
  // True when this error or one of its causes carries errno `errnum`.
  bool IsErrno(int errnum) const;
  // True when this error or one of its causes was made by Typed with `type`.
  bool IsType(std::string_view type) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  bool AnyInChain(const std::function<bool(const Node&)>& match) const;
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& error) {
  return std::unexpected(error);
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The end of a stream or of the terminal's input.
const Error& ErrEOF();

}  // namespace mfs
