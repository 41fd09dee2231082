// Route matching, path cleaning and request parsing, without a network.
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/files.hpp"
#include "http/url.hpp"

namespace tivel::http {
namespace {

// A table whose handlers write their own pattern, so a test sees which
// route won.
Router makeRouter(const std::vector<std::string>& patterns) {
  // Handle runs once per pattern in list order, but the cases below expect the more specific
  // pattern to win, wherever it stands in the list.
  Router r;
  // The handler captures its pattern by copy, because it runs after the loop variable and the
  // caller's list are gone.
  for (const auto& p : patterns) r.Handle(p, [p](const Request&, Response& res) { res.Write(p); });
  return r;
}

// Reduces a lookup to one string to compare: the winning pattern as registered, "404", or "405 "
// followed by the allowed methods.
std::string winner(const Router& r, std::string_view method, std::string_view path) {
  auto m = r.Find(method, path);
  // Without a handler, an empty allow list means no pattern fits the path under any method. A
  // filled one means the path is known but this method is not.
  if (!m.handler) return m.allow.empty() ? "404" : "405 " + m.allow;
  Response res;
  (*m.handler)(Request::Make(std::string(method), std::string(path)), res);
  return res.Body();
}

TEST(Router, PicksTheMostSpecificPattern) {
  // The "/" entry takes whatever the others leave, so a miss shows up here as "/" and not as 404
  // or 405.
  const Router r = makeRouter({
      "GET /healthz",
      "POST /api/login",
      "/api/",
      "/",
      "GET /streams/{id}/{file}",
      "GET /playlist/{name}",
      "GET /playlist/channel/{id}",
  });
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // HEAD is served by the GET pattern. A pattern without a method, such as "/api/", takes any
  // method, so GET /api/login lands there when only POST has the exact path.
  static constexpr Case kCases[] = {
      {"GET", "/healthz", "GET /healthz"},
      {"HEAD", "/healthz", "GET /healthz"},
      {"POST", "/healthz", "/"},  // the catch-all takes other methods: a 404 later, not a 405
      {"POST", "/api/login", "POST /api/login"},
      {"GET", "/api/login", "/api/"},
      {"DELETE", "/api/channels/3", "/api/"},
      {"GET", "/api", "/"},  // not under the subtree
      {"GET", "/streams/1/index.m3u8", "GET /streams/{id}/{file}"},
      {"GET", "/streams/1/a%2Fb", "GET /streams/{id}/{file}"},  // an encoded slash stays inside its segment
      {"GET", "/streams/1/", "/"},                               // an empty segment is not a {file}
      {"GET", "/streams/1/x/y", "/"},
      {"GET", "/playlist/channel/5", "GET /playlist/channel/{id}"},  // literal beats {name}
      {"GET", "/playlist/tivel.m3u", "GET /playlist/{name}"},
      {"GET", "/playlist/channel", "GET /playlist/{name}"},
      {"GET", "/app.js", "/"},
  };
  for (const auto& c : kCases) EXPECT_EQ(winner(r, c.method, c.path), c.want) << c.method << " " << c.path;
}

// The body a request may bring comes from the route it matches: a subtree
// handing on to an inner table gives its own rule unless the inner route
// carries one; what matches nothing reads no body.
TEST(Router, BodyRulesComeFromTheMatchedRouteThroughItsInnerTable) {
  using namespace std::chrono_literals;
  const Handler none = [](const Request&, Response&) {};
  Router inner;
  inner.Handle("POST /api/upload", none, RouteOptions{.body = {.limit = 48, .guarded = true}});
  inner.Handle("PUT /api/things/{id}", none);
  Router outer;
  outer.Handle("POST /api/login", none, RouteOptions{.body = {.limit = 4, .time = 5s}});
  outer.Handle("/api/", none, RouteOptions{.body = {.limit = 2, .guarded = true}, .inner = &inner});
  outer.Handle("/", none, Exec::Inline);
  struct Case {
    const char* method;
    const char* path;
    std::size_t limit;
    bool guarded;
    std::chrono::seconds time;
  };
  const Case cases[] = {
      {"POST", "/api/login", 4, false, 5s},
      {"POST", "/api/upload", 48, true, 0s},
      {"GET", "/api/upload", 2, true, 0s},      // the inner route does not take GET: the subtree's rule
      {"PUT", "/api/things/7", 2, true, 0s},    // an inner route without a rule of its own
      {"POST", "/api/nothing/here", 2, true, 0s},
      {"POST", "/api", 0, false, 0s},           // not under the subtree
      {"POST", "/streams/1/x.ts", 0, false, 0s},
  };
  for (const auto& c : cases) {
    const BodyRule rule = outer.BodyFor(c.method, c.path);
    EXPECT_EQ(rule.limit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(rule.guarded, c.guarded) << c.method << " " << c.path;
    EXPECT_EQ(rule.time, c.time) << c.method << " " << c.path;
  }
  EXPECT_EQ(outer.Find("GET", "/app.js").exec, Exec::Inline);
}

TEST(Router, AnswersNotFoundAndMethodNotAllowedWithAllow) {
  // There is no catch-all in this table, so refusals become visible.
  const Router r = makeRouter({
      "GET /api/settings",
      "PUT /api/settings",
      "GET /api/channels",
      "POST /api/channels",
      "PUT /api/channels/{id}",
      "DELETE /api/channels/{id}",
      "POST /api/channels/{id}/{action}",
      "GET /api/channels/{id}/playlist",
  });
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // The allow list is sorted by name, not by registration: /api/channels/7 gives "DELETE, PUT"
  // though PUT was added first. HEAD appears wherever GET does.
  static constexpr Case kCases[] = {
      {"PATCH", "/api/settings", "405 GET, HEAD, PUT"},
      {"HEAD", "/api/settings", "GET /api/settings"},
      {"DELETE", "/api/channels", "405 GET, HEAD, POST"},
      {"GET", "/api/channels/7", "405 DELETE, PUT"},
      {"GET", "/api/nothing", "404"},
      {"GET", "/api/channels/7/playlist", "GET /api/channels/{id}/playlist"},
      // The method decides between a literal and a {name}: POST reaches the
      // action handler, GET of another action is refused with what the
      // path allows.
      {"POST", "/api/channels/7/playlist", "POST /api/channels/{id}/{action}"},
      {"GET", "/api/channels/7/start", "405 POST"},
  };
  for (const auto& c : kCases) EXPECT_EQ(winner(r, c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(Router, PassesDecodedParametersAndRefusesDuplicates) {
  Router r;
  r.Handle("GET /streams/{id}/{file}", [](const Request&, Response&) {});
  // %31 is the escaped digit 1, so the file parameter must arrive as segment-1.ts.
  auto m = r.Find("GET", "/streams/12/segment-%31.ts");
  ASSERT_NE(m.handler, nullptr);
  // Stops the test here on a wrong count, since the next lines index both elements.
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "12"}));
  EXPECT_EQ(m.params[1], (std::pair<std::string, std::string>{"file", "segment-1.ts"}));
  // Parameter names don't tell patterns apart: {a}/{b} covers the same paths as {id}/{file}, so
  // registering it throws.
  EXPECT_THROW(r.Handle("GET /streams/{a}/{b}", [](const Request&, Response&) {}), std::logic_error);
}

TEST(CleanPath, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Each ".." removes one segment before it and stops at the root. A trailing slash survives in
  // "/api/", but "/a/b/.." ends without one.
  static constexpr Case kCases[] = {
      {"/", "/"},
      {"/api/", "/api/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/streams/1/../../config.json", "/config.json"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/..", "/a"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are not path syntax
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Ranges, ParsesSingleSuffixOpenAndRefusesMalformed) {
  struct Case {
    const char* header;
    std::uint64_t size;
    // False means the header is malformed and the parser returns nullopt. True with an empty list
    // means it is well formed but overlaps nothing.
    bool valid;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
  };
  // Both ends are inclusive, so 0-99 is 100 bytes. A suffix counts from the end: -100 of 1000
  // starts at 900, and -5000 is cut to the whole file. An end past the size is clipped: 990-2000
  // leaves 10 bytes.
  const Case cases[] = {
      {"bytes=0-99", 1000, true, {{0, 100}}},
      {"bytes=900-", 1000, true, {{900, 100}}},
      {"bytes=-100", 1000, true, {{900, 100}}},
      {"bytes=-5000", 1000, true, {{0, 1000}}},
      {"bytes=990-2000", 1000, true, {{990, 10}}},
      {"bytes=0-0,5-9", 1000, true, {{0, 1}, {5, 5}}},
      {"bytes=1000-", 1000, true, {}},  // no overlap: 416
      {"bytes=5-1", 1000, false, {}},
      {"bytes=a-b", 1000, false, {}},
      {"items=0-1", 1000, false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRanges(c.header, c.size);
    ASSERT_EQ(got.has_value(), c.valid) << c.header;
    if (!got) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> flat;
    // Flattened to pairs, which gtest can compare and print directly.
    for (const auto& r : *got) flat.emplace_back(r.start, r.length);
    EXPECT_EQ(flat, c.want) << c.header;
  }
}

TEST(HTTPDate, RoundTripsAndReadsTheOlderForms) {
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 must be read as 1994.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  // This form pads the day with a space and names no zone; it is read as GMT.
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

TEST(Request, ReadsCookiesQueryAndRemoteHost) {
  // The session cookie comes twice, under header names that differ in case; the first value must
  // win.
  auto req = Request::Make("GET", "/api/files?path=%2Fmedia%2Fa+b&x", {},
                           {{"Cookie", "theme=dark; tivel_session=abc"}, {"cookie", "tivel_session=second"}},
                           "[::1]:5000");
  EXPECT_EQ(req.Cookie("tivel_session"), "abc");
  EXPECT_EQ(req.Cookie("missing"), std::nullopt);
  // %2F becomes a slash and the plus sign a space.
  EXPECT_EQ(req.Query("path"), "/media/a b");
  // A key without "=" is present with an empty value, unlike the absent y, which gives nullopt.
  EXPECT_EQ(req.Query("x"), "");
  EXPECT_EQ(req.Query("y"), std::nullopt);
  // The port is dropped, and so are the brackets around an IPv6 address.
  EXPECT_EQ(req.RemoteHost(), "::1");
  EXPECT_EQ(Request::Make("GET", "/", {}, {}, "10.0.0.7:1234").RemoteHost(), "10.0.0.7");
  EXPECT_EQ(Request::Make("GET", "/", {}, {}, "garbage").RemoteHost(), "");
}

}  // namespace
}  // namespace tivel::http
