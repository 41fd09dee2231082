#pragma once
// A small HTTP client over libcurl for tests that talk to a real listener.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivel::testing {

struct HttpCall {
  std::string method = "GET";
  std::string path;                  // "/api/channels?x=1", sent as is
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool hasBody = false;              // send `body` even when empty
  long timeoutMs = 60000;            // the client gives up (closes) after this
};

struct HttpReply {
  long status = 0;  // 0 when the request failed at the transport level
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // transport error text

  // The first header `name` (any case), empty when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
  std::vector<std::string> All(const std::string& name) const;
};

HttpReply Fetch(int port, const HttpCall& call);
// Runs all calls at once over separate connections and returns the replies
// in call order.
std::vector<HttpReply> FetchAll(int port, const std::vector<HttpCall>& calls);

// How a RawConnection connects.
struct RawOptions {
  // The local address to connect from ("127.0.0.2": another client as the
  // server sees it); empty: the kernel's choice.
  std::string source;
  // A receive buffer this small (bytes), set before connecting: a reader
  // that takes little at a time. 0: the kernel's default.
  int receiveBuffer = 0;
};

// A plain TCP connection to 127.0.0.1 for what curl will not send:
// malformed, pipelined, half-closed or abandoned requests. Closed when the
// object goes.
class RawConnection {
 public:
  // Connects at once; Fd() is -1 when that failed.
  explicit RawConnection(int port, const RawOptions& options = {});
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int Fd() const { return fd_; }
  // Writes all of `bytes`; false on a write error.
  bool Send(std::string_view bytes);
  // Ends the client's sending side, keeping the reading side open.
  void HalfClose();
  // Reads until the server closes the connection or `timeout` passes;
  // Closed() tells which.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Reads until what was read holds `count` copies of `text`, the server
  // closes, or `timeout` passes.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
  bool Closed() const { return closed_; }
  // Leaves with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace tivel::testing
