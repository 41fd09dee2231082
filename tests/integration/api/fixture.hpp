#pragma once
// A real server on 127.0.0.1 over a temporary data directory, with one
// administrator account, for tests that talk HTTP to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client.hpp"
#include "api/api.hpp"
#include "http/listener.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel::testing {

// bcrypt hash of `password` at `cost`.
std::string BcryptHash(const std::string& password, int cost);

struct Session {
  std::string cookie;  // "tivel_session=<token>"
  std::string csrf;
};

class HttpFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "correct horse";

  void SetUp() override;
  void TearDown() override;
  // How the server's manager reaches the encoder and prober; the real ones
  // unless a fixture says otherwise.
  virtual EngineOptions Engine() { return {}; }

  // Inserts an account with a bcrypt hash of `cost`.
  void AddUser(const std::string& name, const std::string& password, int cost = 4);
  // Logs in as the administrator; fails the test when that does not work.
  Session Login();
  HttpReply Call(HttpCall call) { return Fetch(port_, call); }
  // A request carrying the session cookie, and for writes the CSRF header
  // and a JSON content type.
  HttpReply Authed(const Session& s, const std::string& method, const std::string& path, const std::string& body = {});

  std::string Data() const { return (dir_ / "data").string(); }
  std::string Media() const { return (dir_ / "media").string(); }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Listener> listener_;
  int port_ = 0;
};

}  // namespace tivel::testing
