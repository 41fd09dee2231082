// The shared handler helpers: id parsing, the JSON reader and writers, the
// public base URL, tokens and digests.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "api/api.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tivel::http {
namespace {

// An id counts only when the whole text is a signed decimal, so "4a" and " 1" give 0 just like an
// empty one. Numbers too big for 64 bits clamp to the nearer limit instead: the twenty nines give
// the maximum, and with a minus sign the minimum.
TEST(IdOf, ParsesSignedDecimalAndSaturates) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  static constexpr Case kCases[] = {
      {"42", 42},
      {"abc", 0},
      {"", 0},
      {"-7", -7},
      {"+5", 5},
      {"4a", 0},
      {"0x10", 0},
      {" 1", 0},
      {"-", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) {
    auto req = Request::Make("GET", "/x");
    req.SetParams({{"id", c.text}});
    EXPECT_EQ(idOf(req), c.want) << '"' << c.text << '"';
  }
  // No SetParams call here, so the lookup finds no id and yields the same 0 as unreadable text.
  EXPECT_EQ(idOf(Request::Make("GET", "/x")), 0) << "a route without {id}";
}

TEST(Decode, RefusesUnknownKeysEmptyAndOversizedBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::string error;  // exact error text when !ok, prefix "JSON inválido: " included
  };
  // The last body is one byte over the limit and all spaces; it must report the size error, not
  // the EOF that an empty body gives.
  const Case cases[] = {
      {R"({"name":"a","position":3})", true, ""},
      {R"({"NAME":"a"})", true, ""},                           // keys match regardless of case
      {R"({"name":"a"} trailing garbage)", true, ""},          // only the first value is read
      {"", false, "JSON inválido: EOF"},
      {R"({"name":"a","foo":1})", false, "JSON inválido: json: unknown field \"foo\""},
      {std::string(kMaxJSONBody + 1, ' '), false, "JSON inválido: http: request body too large"},
  };
  for (const auto& c : cases) {
    std::string name;
    int position = 0;
    // Request, response and targets are new for each row, so a name of "a" can only come from that
    // row's own body.
    auto req = Request::Make("PUT", "/api/categories/1", c.body);
    Response res;
    const bool ok = decode(res, req, {{"name", &name}, {"position", &position}});
    EXPECT_EQ(ok, c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      // Every accepted row carries the name "a", so one expectation serves them all.
      EXPECT_EQ(name, "a");
      continue;
    }
    // When decode returns false it has already filled in the response: status, content type and a
    // JSON object with the error text.
    EXPECT_EQ(res.Status(), 400);
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    auto parsed = nlohmann::json::parse(res.Body());
    EXPECT_EQ(parsed["error"], c.error);
  }
  Response res;
  auto big = Request::Make("PUT", "/x", std::string(kMaxJSONBody + 1, ' '));
  std::string ignored;
  decode(res, big, {{"name", &ignored}});
  EXPECT_TRUE(res.Closes()) << "an oversized body closes the connection";
}

TEST(Writers, EscapeMarkupAndEndWithNewline) {
  Response res;
  fail(res, 409, "no <b>bold</b> & co");
  EXPECT_EQ(res.Status(), 409);
  EXPECT_EQ(res.Body(), "{\"error\":\"no \\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 co\"}\n");

  Response ok;
  // "status" is added first and also sorts first, so the expected text holds for insertion order
  // and for sorted keys alike.
  json::Value v = json::Value::object();
  v["status"] = "ok";
  v["version"] = "1.0.4";
  jsonOut(ok, v);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.Body(), "{\"status\":\"ok\",\"version\":\"1.0.4\"}\n");
}

TEST(Tokens, AreRandomHexAndDigestsAreSHA256) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewToken();
    // 64 hex digits are 32 bytes.
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so a size of 20 means no token came up twice.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // The first three characters agree, so only the length tells these apart.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

class BaseURL : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open((dir_ / "data").string());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // store_.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  // Declared before store_ and so destroyed after it: the store is gone before its directory
  // object is.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(BaseURL, TrimsPublicURLOrUsesTheHostHeaderAsSent) {
  auto req = Request::Make("GET", "/playlist/tivel.m3u", {}, {{"Host", "tv.example:8080"}});
  // A configured public URL wins over the Host header, and both trailing slashes go.
  EXPECT_EQ(base(*NewServer(*store_, 8080, "/", false, "https://tv.example/live//"), req), "https://tv.example/live");
  EXPECT_EQ(base(*NewServer(*store_, 8080, "/", false, ""), req), "http://tv.example:8080");
}

}  // namespace
}  // namespace tivel::http
