#pragma once
// A real service on 127.0.0.1 (store in a temp data directory, media root
// beside it, RESTinio listener on a free port) with a logged-in client, and a
// fake TMDB server the service is pointed at.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_http.hpp"
#include "api/api.hpp"
#include "http/listener.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
  std::string Error() const { return Json().at("error").get<std::string>(); }
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  // The public_url the service is built with.
  virtual std::string PublicURL() const { return ""; }

  // One request. With `session` the login cookie, the CSRF header and a JSON
  // content type are sent. `headers` are extra "Name: value" lines.
  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "",
                 bool session = true, const std::vector<std::string>& headers = {});

  // Sends a guarded GET and hangs up after `ms` milliseconds without
  // waiting for the answer.
  void CallAndHangUp(const std::string& target, long ms);

  // Absolute (resolved) path of `rel` under the media root.
  std::string Media(const std::string& rel) const;
  // Copies the generated one-second clip to `rel` under the media root.
  std::string Clip(const std::string& rel) const;
  // Number of events of `kind`.
  int Events(const std::string& kind);
  // A channel saved straight into the store (no probe), for set-ups.
  std::int64_t SaveDirect(Channel c);

  TempDir tmp_;
  std::string data_;
  std::string media_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Listener> listener_;
  std::string url_;
  std::string cookie_;
  std::string csrf_;

  // The fake TMDB answers every request with the answer set last (200 "{}"
  // at the start of each test).
  static void SetTmdbAnswer(FakeHttp::Answer answer);
  static FakeHttp* tmdb_;
  static std::string clip_;
};

}  // namespace tivel::testing
