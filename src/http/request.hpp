#pragma once
// One received HTTP request as handlers see it.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivel::http {

// Where a handler runs: on the worker pool (default; may block), directly
// on the network thread (must be quick and never block), or on the small
// pool of handlers that wait for something outside the request (a waking
// channel), so that any number of those waits takes no thread from the
// other handlers.
enum class Exec { Pool, Inline, Wait };

// One received HTTP request, complete with its body. Immutable; handlers get
// it by const reference and may keep string_views into it for the duration of
// the handler only.
class Request {
 public:
  // Builds a request without a network (tests, in-process dispatch). `target`
  // is the request target as it appears on the request line ("/a/b?x=1");
  // header names are matched without regard to case. `remote` is "ip:port".
  static Request Make(std::string method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string remote = "127.0.0.1:40000");

  // Upper-case method as sent ("GET", "HEAD", "POST", ...).
  std::string_view Method() const { return method_; }
  // True for HEAD requests (which GET routes also answer; the body a handler
  // writes is then dropped, its length kept).
  bool IsHead() const { return method_ == "HEAD"; }
  // The path, percent-decoded ("/streams/1/index.m3u8"); no query.
  std::string_view Path() const { return path_; }
  // The path exactly as sent, still percent-encoded.
  std::string_view RawPath() const { return rawPath_; }

  // The text of the `{name}` segment of the matched route pattern,
  // percent-decoded (so "%2F" yields "/"); empty when the route has none.
  std::string_view Param(std::string_view name) const;
  // The first value of the query parameter `name`, decoded ('+' is a blank);
  // nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first header `name` (any case); empty when absent.
  std::string_view Header(std::string_view name) const;
  // Whether the header `name` is present at all.
  bool HasHeader(std::string_view name) const;
  // The value of the first cookie `name` across all Cookie headers; nullopt
  // when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The body bytes as received.
  std::string_view Body() const { return body_; }
  // True when the listener left the body unread because it exceeds what the
  // route accepts (Body() is then empty); a handler that reads bodies
  // answers with its own too-large error.
  bool BodyTooLarge() const { return bodyTooLarge_; }
  // "ip:port" of the peer; "[v6]:port" for IPv6.
  std::string_view RemoteAddr() const { return remote_; }
  // The peer's address without the port ("" when it cannot be split).
  std::string RemoteHost() const;
  // Requested when the client's connection closes or the server stops hard;
  // long handlers (outbound HTTP, expansions) pass it on to abort early.
  std::stop_token Stop() const { return stop_; }
  // Where the handler runs, as the application chose it
  // (Application::ExecFor): a handler whose route decides per request
  // looks here before it waits. Exec::Pool for a request dispatched in
  // process, whose caller may wait.
  Exec Runs() const { return runs_; }

  // Used by the router and the listener.
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }
  void SetRuns(Exec exec) { runs_ = exec; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  std::string_view RawQuery() const { return rawQuery_; }
  // Keeps the storage of string_views handed to us alive (listener use).
  void Hold(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
  // Sets the body to a view of storage the caller keeps alive via Hold().
  void SetBodyView(std::string_view body) { body_ = body; }
  void SetBodyTooLarge() { bodyTooLarge_ = true; }
  // What admitted the request before its body was read (a login slot,
  // Server::Admit); its handler picks it up instead of admitting again.
  // Null when nothing was admitted ahead (in-process dispatch, no body).
  void SetAdmission(std::shared_ptr<void> admission) { admission_ = std::move(admission); }
  const std::shared_ptr<void>& Admission() const { return admission_; }

 private:
  std::string method_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string ownBody_;
  std::string_view body_;
  bool bodyTooLarge_ = false;
  std::string remote_;
  std::stop_token stop_;
  Exec runs_ = Exec::Pool;
  std::shared_ptr<void> owner_;
  std::shared_ptr<void> admission_;
};

}  // namespace tivel::http
