#pragma once
// What a handler answers: status, headers and an in-memory or file body.
#include <cstdint>
#include <functional>
#include <memory>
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

// A body produced over time, of unknown length (a live stream). The
// listener sends it chunked (close-delimited to HTTP/1.0 clients) and asks
// for the next piece whenever the previous one has gone out, so a source
// never has more than one piece on its way. Its calls run on the network
// thread and must not block.
class BodySource {
 public:
  virtual ~BodySource() = default;

  struct Piece {
    enum class Kind {
      Data,   // send `file` (the piece owns its descriptor)
      Wait,   // nothing yet: the source calls `wake` once when there may be
      End,    // the body is complete: end it cleanly
      Abort,  // drop the client: the connection closes without a clean end
    };
    Kind kind = Kind::End;
    FileBody file;
  };
  // The next piece. With Kind::Wait the source keeps `wake` and calls it
  // once, from any thread, when Next may have more (or the body ends); the
  // call may come after the source is gone and then does nothing.
  virtual Piece Next(std::function<void()> wake) = 0;
  // Whether the piece being sent has lost its point (an endless stream that
  // moved past it): the listener then drops the client even in the middle
  // of the piece. Asked from the connection's thread before each write.
  virtual bool Stale() const { return false; }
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

  // Appends to the body (an in-memory body replaces a file body and a
  // shared one).
  void Write(std::string_view bytes);
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

  // Sends `body`, which many answers may share, instead of a body of its
  // own: a document built once for every reader is never copied per
  // connection.
  void Share(std::shared_ptr<const std::string> body);
  const std::shared_ptr<const std::string>& Shared() const { return shared_; }
  // Releases the shared body to the caller (listener use).
  std::shared_ptr<const std::string> TakeShared() { return std::move(shared_); }

  // Sends `length` bytes of the open file `fd` from `offset` instead of an
  // in-memory body; the response takes ownership of `fd`.
  void SetFile(int fd, std::uint64_t offset, std::uint64_t length);
  const std::optional<FileBody>& File() const { return file_; }
  // Releases the file descriptor to the caller (listener use).
  std::optional<FileBody> TakeFile();

  // Sends the body produced by `source` instead (only with status 200 to a
  // GET; HEAD gets the headers alone). No Content-Length is sent.
  void SetSource(std::unique_ptr<BodySource> source) { source_ = std::move(source); }
  std::unique_ptr<BodySource> TakeSource() { return std::move(source_); }
  bool HasSource() const { return source_ != nullptr; }

  // Closes the connection after this response (oversized bodies).
  void CloseConnection() { close_ = true; }
  bool Closes() const { return close_; }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::optional<FileBody> file_;
  std::unique_ptr<BodySource> source_;
  bool close_ = false;
};

}  // namespace tivel::http
