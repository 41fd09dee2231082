/*
 * Runs a scripted HTTP server on a loopback port. A single thread accepts connections one at a
 * time, reads the request head, records it, asks the script for an answer, sends that and closes.
 * Its polls also watch a wake pipe, through which the destructor ends the thread. Recorded
 * requests are shared with the test's thread under a mutex.
 */
#include "fake_http.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tivel::testing {

namespace {

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL keeps a client that has left
// from killing the test process with SIGPIPE; the rest is then dropped silently.
void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

int bindLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The first header has no line break before it, because Serve cuts the block right after the
// request line; hence the second test.
bool FakeHttp::Seen::HasHeader(const std::string& line) const {
  return headers.find("\r\n" + line + "\r\n") != std::string::npos ||
         headers.starts_with(line + "\r\n");
}

FakeHttp::FakeHttp(Script script) : script_(std::move(script)) {
  listen_ = bindLoopback(port_);
  if (::listen(listen_, 16) != 0) throw std::runtime_error("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, since Loop uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Loop(); });
}

// The byte is never read, so the pipe stays readable: Hold or Serve returns first, then Loop sees
// it too. The descriptors are closed only after the join, when no poll uses them.
FakeHttp::~FakeHttp() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttp::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeHttp::Seen> FakeHttp::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeHttp::Loop() {
  while (true) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
    ++finished_;
  }
}

void FakeHttp::Hold(int fd) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

void FakeHttp::Serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  Seen seen;
  const auto lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // For "GET /a?b HTTP/1.1" the blanks are at 3 and 8, so the target is the 4 characters from
  // index 4.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  seen.method = line.substr(0, sp1);
  seen.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  seen.headers = head.substr(lineEnd + 2);
  {
    std::lock_guard lock(mu_);
    // Recorded before the script runs, so a test can see a request whose answer hangs.
    seen_.push_back(seen);
  }
  const Answer a = script_(seen);
  if (a.hangBeforeHeaders) {
    Hold(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOf(a.status) + "\r\n";
  for (const auto& h : a.headers) out += h + "\r\n";
  // Announcing 1000 bytes that never come keeps the client waiting for the rest of the body.
  const std::size_t announced = a.hangInBody ? a.body.size() + 1000 : a.body.size();
  out += "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
  out += a.body;
  sendAll(fd, out);
  if (a.hangInBody) Hold(fd);
}

int ClosedPort() {
  int port = 0;
  const int fd = bindLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace tivel::testing
