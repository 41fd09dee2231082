#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of outbound requests. Each
// connection gets one scripted answer and is then closed.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tivel::testing {

class FakeHttp {
 public:
  struct Seen {
    std::string method;
    std::string target;   // as on the request line
    std::string headers;  // the raw header block
    bool HasHeader(const std::string& line) const;  // "Name: value", case-sensitive
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    // Send nothing at all and keep the connection open until the client
    // goes away or the server stops.
    bool hangBeforeHeaders = false;
    // Send the headers (announcing a longer body) and the body given, then
    // keep the connection open.
    bool hangInBody = false;
  };
  using Script = std::function<Answer(const Seen&)>;

  explicit FakeHttp(Script script);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  std::vector<Seen> Requests() const;
  // Connections answered and closed so far (a held one counts once the peer
  // has gone).
  int Finished() const { return finished_.load(); }

 private:
  void Loop();
  void Serve(int fd);
  // Waits until the peer closes or the server stops.
  void Hold(int fd);

  Script script_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> finished_ = 0;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 with nothing listening on it (bound, then closed).
int ClosedPort();

}  // namespace tivel::testing
