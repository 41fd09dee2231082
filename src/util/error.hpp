#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tivel {

// What kind of failure an error is, set where it starts. The HTTP edge turns
// it into a status in one place (StatusOf in api/api.hpp); the command line
// does not look at it.
enum class ErrorKind {
  Internal,     // the service or its host failed (the database, a file, a thread)
  NotFound,     // what the request names does not exist
  Conflict,     // the request does not fit the current state
  Invalid,      // the request itself is malformed or out of range
  Unavailable,  // the service cannot take it now; it may be asked again
};

// An error the user may see: a Spanish message, possibly with context
// prefixes added by callers ("ejecute init primero: " + cause), and its
// kind. Messages are compared in tests byte for byte.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;

  // Puts `prefix` in front of this error's text ("prefix" is the part before
  // the cause, including its ": "); the kind stays.
  Error Wrap(std::string_view prefix) const { return Error{std::string(prefix) + message, kind}; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// The text of the current errno, as strerror gives it.
std::string ErrnoText(int err);

// "<what>: <strerror>", the shape of file-system errors passed to the user.
Error SysError(std::string_view what, int err);

}  // namespace tivel
