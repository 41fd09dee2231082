#pragma once
// What a handler answers: status, headers and an in-memory or file body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/unique_fd.hpp"

namespace tivel::http {

// A file to send with sendfile: `length` bytes of `fd` from `offset`.
struct FileBody {
  sys::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What a handler answers. Start state: status 200, the security headers of
// the server already set, empty body.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  // Replaces every header `name` (any case) by one with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a header line, keeping existing ones (Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  // Removes every header `name`.
  void Del(std::string_view name);
  // The first header `name`; empty when absent.
  std::string_view Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Appends to the body (an in-memory body replaces a file body).
  void Write(std::string_view bytes);
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

  // Sends `length` bytes of the open file `fd` from `offset` instead of an
  // in-memory body; the response takes ownership of `fd`.
  void SetFile(int fd, std::uint64_t offset, std::uint64_t length);
  const std::optional<FileBody>& File() const { return file_; }
  // Releases the file descriptor to the caller (listener use).
  std::optional<FileBody> TakeFile();

  // Closes the connection after this response (oversized bodies).
  void CloseConnection() { close_ = true; }
  bool Closes() const { return close_; }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::optional<FileBody> file_;
  bool close_ = false;
};

}  // namespace tivel::http
