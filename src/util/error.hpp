#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tivel {

// An error the user may see: a Spanish message, possibly with context
// prefixes added by callers ("ejecute init primero: " + cause). Compared in
// tests byte for byte.
struct Error {
  std::string message;

  // Puts `prefix` in front of this error's text ("prefix" is the part before
  // the cause, including its ": ").
  Error Wrap(std::string_view prefix) const { return Error{std::string(prefix) + message}; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// The text of the current errno, as strerror gives it.
std::string ErrnoText(int err);

// "<what>: <strerror>", the shape of file-system errors passed to the user.
Error SysError(std::string_view what, int err);

}  // namespace tivel
