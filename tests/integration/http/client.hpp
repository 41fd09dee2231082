#pragma once
// A small HTTP client over libcurl for tests that talk to a real listener.
#include <string>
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

}  // namespace tivel::testing
