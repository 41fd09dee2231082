/*
 * Brings up a real HTTP server for each test, takes it down again and gives tests ways to talk to
 * it. SetUp opens the store, adds the administrator, then builds the server over that store and
 * the listener over that server; TearDown takes them down from the listener inwards. Login and
 * Authed go through the listening port as an outside client would, while AddUser writes straight
 * to the database.
 */
#include "fixture.hpp"

#include <crypt.h>

#include <filesystem>

namespace tivel::testing {

// An empty string stands for failure, whether of the salt or of the hash.
std::string BcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) return {};
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  return h ? std::string(h) : std::string();
}

void HttpFixture::SetUp() {
  std::filesystem::create_directories(Media());
  auto opened = Store::Open(Data());
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);
  AddUser(kUser, kPassword);
  server_ = http::NewServer(*store_, 0, Media(), false, "", Engine());
  // Port 0 lets the kernel pick a free one, so the number is known only once the listener is up.
  auto l = http::Listener::Start(*server_, {.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(l) << l.error().message;
  listener_ = std::move(*l);
  port_ = listener_->Port();
}

void HttpFixture::TearDown() {
  if (listener_) {  // tests that stop the listener themselves reset it
    EXPECT_TRUE(listener_->Shutdown(std::chrono::seconds(10)));
  }
  listener_.reset();
  if (server_) server_->manager.Shutdown();
  server_.reset();
}

void HttpFixture::AddUser(const std::string& name, const std::string& password, int cost) {
  auto db = store_->Lock();
  auto r = db->Run("INSERT INTO users(username,password) VALUES(?,?)", name, BcryptHash(password, cost));
  ASSERT_TRUE(r) << r.error().message;
}

Session HttpFixture::Login() {
  auto r = Call({.method = "POST",
                 .path = "/api/login",
                 .headers = {"Content-Type: application/json"},
                 .body = std::string(R"({"username":")") + kUser + R"(","password":")" + kPassword + R"("})"});
  EXPECT_EQ(r.status, 200) << r.body;
  Session s;
  auto cookie = r.Header("Set-Cookie");
  // Cuts the attributes off: "a=b; Path=/" becomes "a=b". Without a ';' the whole header stays.
  s.cookie = cookie.substr(0, cookie.find(';'));
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("csrf")) s.csrf = body["csrf"];
  return s;
}

HttpReply HttpFixture::Authed(const Session& s, const std::string& method, const std::string& path,
                              const std::string& body) {
  HttpCall c{.method = method, .path = path, .headers = {"Cookie: " + s.cookie}, .body = body};
  if (method != "GET" && method != "HEAD") {
    c.headers.push_back("X-CSRF-Token: " + s.csrf);
    c.headers.push_back("Content-Type: application/json");
  }
  return Call(c);
}

}  // namespace tivel::testing
