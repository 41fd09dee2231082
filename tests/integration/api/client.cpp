/*
 * Sends the tests' requests to a server on the loopback interface, through libcurl or over a bare
 * TCP socket. For curl, prepare turns an HttpCall into a handle, the two callbacks fill its reply
 * during the transfer, and finish adds the status or the error text; Fetch runs one handle and
 * FetchAll several at once. RawConnection is for what curl would not do, such as arbitrary bytes,
 * a half-close or a reset. Failures are not thrown: they show as an error text, a false result or
 * a negative descriptor.
 */
#include "client.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace tivel::testing {

namespace {

// Header names ignore case. Strings of different length compare unequal.
bool equalFold(const std::string& a, const std::string& b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Returning less than was given would make curl abort the transfer, so both callbacks report the
// full size.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<HttpReply*>(user)->body.append(p, size * n);
  return size * n;
}

// curl calls this once per header line, including the status line and the blank last one, which
// has no colon and is passed over. Repeated headers are kept in order of arrival.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpReply*>(user);
  std::string line(p, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new status line (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    r->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Owns one transfer. curl keeps pointers to reply and list without copying them, so an Easy must
// stay at its address until the transfer ends; hence the unique_ptr.
struct Easy {
  CURL* h = nullptr;
  curl_slist* list = nullptr;
  HttpReply reply;
  ~Easy() {
    if (list) curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
};

std::unique_ptr<Easy> prepare(int port, const HttpCall& call) {
  // A static initialiser runs once, even when several threads make their first call together.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == 0; }();
  (void)init;
  auto e = std::make_unique<Easy>();
  e->h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
  curl_easy_setopt(e->h, CURLOPT_URL, url.c_str());
  // Keeps curl from resolving "/../" in the path, so the server sees it as the test wrote it.
  curl_easy_setopt(e->h, CURLOPT_PATH_AS_IS, 1L);
  // Timeouts must not use signals, because tests fetch from several threads.
  curl_easy_setopt(e->h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e->h, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(e->h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e->h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e->h, CURLOPT_WRITEDATA, &e->reply);
  curl_easy_setopt(e->h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e->h, CURLOPT_HEADERDATA, &e->reply);
  // As a mere custom method, HEAD would leave curl waiting for a body that never comes.
  if (call.method == "HEAD") {
    curl_easy_setopt(e->h, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(e->h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.hasBody || !call.body.empty()) {
    // The size has to be set before the copy, or curl would measure the body with strlen and cut
    // it at a zero byte.
    curl_easy_setopt(e->h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(e->h, CURLOPT_COPYPOSTFIELDS, call.body.c_str());
    if (call.method != "POST") curl_easy_setopt(e->h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // No "Expect: 100-continue" pause for large bodies; no default
  // form content type.
  e->list = curl_slist_append(e->list, "Expect:");
  bool typed = std::ranges::any_of(call.headers, [](const std::string& h) {
    return h.size() >= 13 && equalFold(h.substr(0, 13), "Content-Type:");
  });
  // A name with nothing after the colon tells curl to leave that header out.
  if (!typed) e->list = curl_slist_append(e->list, "Content-Type:");
  for (const auto& h : call.headers) e->list = curl_slist_append(e->list, h.c_str());
  curl_easy_setopt(e->h, CURLOPT_HTTPHEADER, e->list);
  return e;
}

// After a failure the headers and body received so far stay in the reply.
void finish(Easy& e, CURLcode rc) {
  if (rc != CURLE_OK) {
    e.reply.error = curl_easy_strerror(rc);
    return;
  }
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &e.reply.status);
}

}  // namespace

// Gives the first match. An absent header and an empty one look the same here; Has tells them
// apart.
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool HttpReply::Has(const std::string& name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

std::vector<std::string> HttpReply::All(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

HttpReply Fetch(int port, const HttpCall& call) {
  auto e = prepare(port, call);
  finish(*e, curl_easy_perform(e->h));
  return std::move(e->reply);
}

// Runs all calls on this thread and returns the replies in the order of the calls, whichever ends
// first.
std::vector<HttpReply> FetchAll(int port, const std::vector<HttpCall>& calls) {
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Easy>> easies;
  for (const auto& c : calls) {
    easies.push_back(prepare(port, c));
    curl_multi_add_handle(multi, easies.back()->h);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    // Sleeps until there is activity, at most 100 ms, so the loop does not spin.
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  CURLMsg* msg;
  int left = 0;
  while ((msg = curl_multi_info_read(multi, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    for (auto& e : easies)
      if (e->h == msg->easy_handle) finish(*e, msg->data.result);
  }
  std::vector<HttpReply> out;
  for (auto& e : easies) {
    // libcurl wants each handle removed before the multi handle or the handle itself is cleaned
    // up.
    curl_multi_remove_handle(multi, e->h);
    out.push_back(std::move(e->reply));
  }
  curl_multi_cleanup(multi);
  return out;
}

RawConnection::RawConnection(int port, const RawOptions& options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the TCP window scale is agreed in the handshake.
  if (fd_ >= 0 && options.receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  if (fd_ >= 0 && !options.source.empty()) {
    // The port stays 0, so the system picks one; only the source address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false result instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the sending side only; replies can still be read.
void RawConnection::HalfClose() { ::shutdown(fd_, SHUT_WR); }

// A count of 0 switches the search off, so reading goes on until the peer closes or time runs out.
std::string RawConnection::ReadAll(std::chrono::milliseconds timeout) { return ReadUntil({}, timeout, 0); }

std::string RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds timeout, int count) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto enough = [&] {
    if (count <= 0) return false;
    int found = 0;
    // Searches everything read so far, so a text split between two reads is still found.
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++found;
    return found >= count;
  };
  while (!enough()) {
    // Worked out anew each round, so the timeout bounds the whole read and not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // An orderly close and a receive error count alike.
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RawConnection::Reset() {
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tivel::testing
