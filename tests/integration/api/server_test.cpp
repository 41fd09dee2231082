// The server over real sockets: headers, routing, login, sessions, CSRF and
// the embedded panel files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "api/auth.hpp"
#include "api/web_files.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

// The whole policy is compared as one string, so the order of its directives and its spacing
// count. A panel that needs a new source, such as another image host, changes the server's header
// and this constant together.
const char* const kCSP =
    "default-src 'self'; img-src 'self' https://image.tmdb.org; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'";

// Applied to a health reply, a refused API call and the panel page, so the four headers are shown
// to depend neither on the route nor on the status. EXPECT rather than ASSERT lets one run report
// each header that differs.
void expectSecurityHeaders(const HttpReply& r) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
}

// The arguments are pasted in without JSON escaping. A quote or backslash in either would give a
// malformed body, which the login answers with 400 instead of judging the password.
std::string loginBody(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

using Server = HttpFixture;

TEST_F(Server, HealthCheckIsPublicWithExactBodyAndHeaders) {
  auto r = Call({.path = "/healthz"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"1.0.4\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  expectSecurityHeaders(r);
  // The no-store rule belongs to paths under /api/, and the health check lies outside them.
  EXPECT_FALSE(r.Has("Cache-Control"));

  // A HEAD reply must announce the length that GET would send, so the size of the GET body above
  // is the expected value.
  auto head = Call({.method = "HEAD", .path = "/healthz"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(r.body.size()));

  auto post = Call({.method = "POST", .path = "/healthz", .hasBody = true});
  EXPECT_EQ(post.status, 404) << "other methods fall through to the static files";
  EXPECT_EQ(post.body, "404 page not found\n");

  // Closing the store is what turns the health check to 503. It comes last because the earlier
  // calls in this test need the database open.
  store_->Close();
  auto down = Call({.path = "/healthz"});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"db unavailable\"}\n");
}

TEST_F(Server, ApiNeedsASessionAndIsNeverCached) {
  auto r = Call({.path = "/api/channels"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Sesión requerida\"}\n");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  expectSecurityHeaders(r);

  // The bare path is redirected to its form with a slash before any session is asked for, hence
  // 301 here and not the 401 above.
  auto shortPath = Call({.path = "/api"});
  EXPECT_FALSE(shortPath.Has("Cache-Control")) << "four characters are not under /api/";
  EXPECT_EQ(shortPath.status, 301);
  EXPECT_EQ(shortPath.Header("Location"), "/api/");
}

TEST_F(Server, LoginSetsTheCookieAndStoresOnlyItsDigest) {
  auto r = Call({.method = "POST", .path = "/api/login", .body = loginBody(kUser, kPassword)});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cookie = r.Header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("tivel_session=")) << cookie;
  // "tivel_session=" is 14 characters long, so the token starts at index 14 and runs for 64
  // characters. The next check rebuilds the whole header from it, which also proves that the token
  // is no longer than that. Max-Age 43200 is 12 × 3600 seconds, the same twelve hours that the
  // expiry test measures on the server.
  const std::string token = cookie.substr(14, 64);
  EXPECT_EQ(cookie, "tivel_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  auto body = nlohmann::json::parse(r.body);
  // The CSRF token is the only field, so the session token reaches the client through the cookie
  // alone and never through JSON that a script could read.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body["csrf"].get<std::string>().size(), 64u);

  {
    // The inner block ends the life of db, and with it the hold on the store, before the requests
    // below make the server look up the session.
    auto db = store_->Lock();
    auto n = db->QueryInt("SELECT count(*) FROM sessions WHERE token=?", http::digest(token));
    EXPECT_EQ(**n, 1);
    auto plain = db->QueryInt("SELECT count(*) FROM sessions WHERE token=?", token);
    EXPECT_EQ(**plain, 0) << "the cookie value itself is never stored";
  }
  Session good{"tivel_session=" + token, body["csrf"]};
  auto session = Authed(good, "GET", "/api/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, "{\"csrf\":\"" + good.csrf + "\",\"version\":\"1.0.4\"}\n");

  // Someone who can read the sessions table has only digests. Sent as a cookie, a digest is hashed
  // once more and matches no row. The message also differs from the one for a missing cookie:
  // "Sesión vencida" here, "Sesión requerida" without any.
  Session stolen{"tivel_session=" + http::digest(token), good.csrf};
  auto r2 = Authed(stolen, "GET", "/api/session");
  EXPECT_EQ(r2.status, 401);
  EXPECT_EQ(r2.body, "{\"error\":\"Sesión vencida\"}\n");
}

TEST_F(Server, WrongPasswordUnknownUserAndOtherCaseAreRefusedAlike) {
  AddUser("other", "pw-of-other");
  // Wrong password, unknown name, a name in other case and a password with a trailing space must
  // get the same status and body, so that a reply does not tell which half was wrong. Four
  // failures stay below the limit of eight, so none of them turns into a 429.
  for (const auto& body : {loginBody(kUser, "wrong"), loginBody("nobody", kPassword), loginBody("Admin", kPassword),
                           loginBody(kUser, std::string(kPassword) + " ")}) {
    auto r = Call({.method = "POST", .path = "/api/login", .body = body});
    EXPECT_EQ(r.status, 401) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Credenciales incorrectas\"}\n");
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
}

TEST_F(Server, EightCountedAttemptsBlockTheAddressForFifteenMinutes) {
  auto now = Clock::now();
  // The lambda holds now by reference, so assigning to the variable moves the server's clock. The
  // variable has to outlive every request that asks for the time.
  server_->auth.SetClockForTest([&now] { return now; });
  auto attempt = [&](const std::string& body) {
    return Call({.method = "POST", .path = "/api/login", .body = body});
  };
  // A malformed body is no attempt at a password: however many, they do
  // not count.
  for (int i = 0; i < 10; ++i) {
    // The unknown field "foo" is what gets the body refused. Ten such calls exceed the limit of
    // eight, so if they counted, the loop of wrong passwords below would meet 429 at once.
    auto bad = attempt(R"({"username":"admin","password":"x","foo":1})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(nlohmann::json::parse(bad.body)["error"].get<std::string>().starts_with("JSON inválido: "));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt(loginBody(kUser, "wrong")).status, 401) << i;
  // The right password is used on purpose: a blocked address is refused even when the credentials
  // would be accepted.
  auto ninth = attempt(loginBody(kUser, kPassword));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, "{\"error\":\"Demasiados intentos; espere 15 minutos\"}\n");

  // Fifteen minutes are 900 seconds, so 901 lies just past the end of the window.
  now += std::chrono::seconds(901);
  EXPECT_EQ(attempt(loginBody(kUser, kPassword)).status, 200) << "a new window starts";
}

TEST_F(Server, ASuccessfulLoginClearsTheCounter) {
  auto attempt = [&](const std::string& password) {
    return Call({.method = "POST", .path = "/api/login", .body = loginBody(kUser, password)}).status;
  };
  // Seven failures leave the counter one short of the limit. Without the reset by the successful
  // login, the second run of seven would soon be answered with 429. ASSERT is used here because
  // the rest means nothing if this first phase goes wrong.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(attempt("wrong"), 401);
  ASSERT_EQ(attempt(kPassword), 200);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(attempt("wrong"), 401) << i;
  EXPECT_EQ(attempt(kPassword), 200) << "eight more attempts were allowed";
}

TEST_F(Server, AFifthConcurrentLoginIsRefusedAtOnce) {
  // A slow hash keeps four logins busy while the others arrive.
  AddUser("slow", "slow-password", 12);
  // Six calls against four places give four replies of 401 and two of 429. The wrong password
  // makes those that get a place end in 401, and six failures are too few to set off the block by
  // address.
  std::vector<HttpCall> calls(6, HttpCall{.method = "POST", .path = "/api/login", .body = loginBody("slow", "nope")});
  auto replies = FetchAll(port_, calls);
  int busy = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.status == 429) {
      // A blocked address is also answered with 429, so only the body shows that this refusal
      // comes from the limit on simultaneous logins.
      EXPECT_EQ(r.body, "{\"error\":\"Servidor ocupado; reintente\"}\n");
      ++busy;
    } else {
      EXPECT_EQ(r.status, 401) << r.body << r.error;
      ++refused;
    }
  }
  // The exact split holds only while all six calls overlap. A hash fast enough to finish before
  // the last call arrives would free a place and raise this number.
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(busy, 2);
}

TEST_F(Server, SessionsExpireTwelveHoursAfterLogin) {
  const auto start = Clock::now();
  auto now = start;
  // The clock is replaced before Login so that the expiry is reckoned from start. With the real
  // clock, the second-exact checks below would depend on how long the login took.
  server_->auth.SetClockForTest([&now] { return now; });
  Session s = Login();
  now = start + std::chrono::hours(12);
  EXPECT_EQ(Authed(s, "GET", "/api/session").status, 200) << "the expiry second itself is still valid";
  now = start + std::chrono::hours(12) + std::chrono::seconds(1);
  auto r = Authed(s, "GET", "/api/session");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Sesión vencida\"}\n");
}

TEST_F(Server, WritesNeedTheCSRFTokenAndAJSONContentType) {
  Session s = Login();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long want;
  };
  const std::string cookie = "Cookie: " + s.cookie;
  // Each row carries a valid cookie, so a 403 can only come from the token or the content type and
  // not from a missing session. The prefix row sends 63 of the 64 characters, which a comparison
  // stopping at the shorter length would accept. The charset row shows that parameters after the
  // media type are allowed.
  const Case cases[] = {
      {"no token", {cookie, "Content-Type: application/json"}, 403},
      {"wrong token", {cookie, "X-CSRF-Token: " + std::string(64, 'a'), "Content-Type: application/json"}, 403},
      {"token prefix", {cookie, "X-CSRF-Token: " + s.csrf.substr(0, 63), "Content-Type: application/json"}, 403},
      {"plain text", {cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: text/plain"}, 403},
      {"no type", {cookie, "X-CSRF-Token: " + s.csrf}, 403},
      {"charset", {cookie, "X-CSRF-Token: " + s.csrf, "Content-Type: application/json; charset=utf-8"}, 405},
  };
  for (const auto& c : cases) {
    // PATCH reaches no handler, so passing the guard shows as 405.
    auto r = Call({.method = "PATCH", .path = "/api/events", .headers = c.headers});
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"CSRF inválido\"}\n") << c.name;
    }
  }
  // Reads pass with the cookie alone: neither the token nor a content type is asked of GET and
  // HEAD.
  EXPECT_EQ(Call({.path = "/api/events", .headers = {cookie}}).status, 200);
  EXPECT_EQ(Call({.method = "HEAD", .path = "/api/events", .headers = {cookie}}).status, 200);

  // Logout without the header is refused and leaves the session valid.
  auto refused = Call({.method = "POST", .path = "/api/logout", .headers = {cookie, "Content-Type: application/json"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Authed(s, "GET", "/api/session").status, 200);
  auto out = Authed(s, "POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // An empty value with Max-Age=0 makes the browser drop its cookie. The Path must equal the one
  // set at login, or the browser would treat it as another cookie and keep the first.
  EXPECT_EQ(out.Header("Set-Cookie"), "tivel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The session object still sends the old cookie, so this 401 shows that logout ends the session
  // on the server and not just in the browser.
  EXPECT_EQ(Authed(s, "GET", "/api/session").status, 401);
}

TEST_F(Server, UnknownApiPathsAre404AndWrongMethods405WithAllow) {
  // With a session and its CSRF token the requests get past the guards, so the 404 and 405 replies
  // below come from routing.
  Session s = Login();
  auto missing = Authed(s, "GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrong = Authed(s, "PATCH", "/api/settings");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD, PUT");
  auto action = Authed(s, "GET", "/api/channels/3/start");
  EXPECT_EQ(action.status, 405);
  EXPECT_EQ(action.Header("Allow"), "POST");
}

TEST_F(Server, ServesTheEmbeddedPanelFiles) {
  auto root = Call({.path = "/"});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<html"), std::string::npos);
  expectSecurityHeaders(root);

  // The page has one address, "/". This redirect is why the loop below skips the body check for
  // index.html.
  auto index = Call({.path = "/index.html"});
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "/");

  const auto& files = http::WebFiles();
  for (const auto& f : files) {
    auto r = Call({.path = "/" + std::string(f.name)});
    if (f.name == "index.html") continue;
    EXPECT_EQ(r.status, 200) << f.name;
    // The served bytes must equal the embedded ones exactly. The content type is checked only for
    // the four suffixes below, so a file of a new kind needs its own check.
    EXPECT_EQ(r.body, f.data) << f.name;
    const std::string type = r.Header("Content-Type");
    if (f.name.ends_with(".js")) {
      EXPECT_EQ(type, "text/javascript; charset=utf-8");
    }
    if (f.name.ends_with(".css")) {
      EXPECT_EQ(type, "text/css; charset=utf-8");
    }
    if (f.name.ends_with(".txt")) {
      EXPECT_EQ(type, "text/plain; charset=utf-8");
    }
    if (f.name.ends_with(".svg")) {
      EXPECT_EQ(type, "image/svg+xml");
    }
  }
  // The icon the page names, so that browsers do not ask for /favicon.ico.
  EXPECT_NE(root.body.find(R"(<link rel="icon" href="/favicon.svg")"), std::string::npos);
  EXPECT_TRUE(std::ranges::any_of(files, [](const auto& f) { return f.name == "favicon.svg"; }));
  // Both ends of a byte range are inclusive, so 0-4 means five bytes.
  auto part = Call({.path = "/", .headers = {"Range: bytes=0-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, root.body.substr(0, 5));

  // "%2f" and "%2e" are an encoded slash and dot. Such paths have to end in the ordinary 404 and
  // must not climb out of the embedded files.
  for (const char* path : {"/nothing.js", "/web/index.html", "/..%2fCMakeLists.txt", "/%2e%2e/%2e%2e/etc/passwd"}) {
    auto r = Call({.path = path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // Unencoded dots are resolved and answered with a redirect: the first ".." cancels "a" and the
  // second has nothing left to remove, which leaves "/etc/passwd", a path on this server like any
  // other.
  auto dotted = Call({.path = "/a/../../etc/passwd"});
  EXPECT_EQ(dotted.status, 301);
  EXPECT_EQ(dotted.Header("Location"), "/etc/passwd");
}

// The page's script is a tree of ES modules: the document loads /app.js as
// a module and each module imports others by relative path. Every module
// reached that way must be embedded and served as a script (a browser
// refuses a module of any other type), or the whole panel stays blank.
TEST_F(Server, ServesEveryModuleThePanelImports) {
  auto root = Call({.path = "/"});
  ASSERT_EQ(root.status, 200);
  EXPECT_NE(root.body.find(R"(<script type="module" src="/app.js"></script>)"), std::string::npos);

  // "from './x.js'", "import './x.js'" and "import('./x.js')", relative only.
  static const std::regex kImport(R"re((?:\bfrom|\bimport)\s*\(?\s*['"](\.\.?/[^'"]+)['"])re");
  // A module's path joined with a relative specifier, "." and ".." resolved.
  auto resolve = [](const std::string& from, const std::string& specifier) {
    std::vector<std::string> parts;
    // For a module at the top, such as app.js, rfind gives npos, and npos + 1 wraps to 0, so the
    // directory is empty. For "js/a.js" it is "js/", and the specifier "../b.js" then gives
    // "js/../b.js", which resolves to "b.js".
    std::string dir = from.substr(0, from.rfind('/') + 1);
    std::stringstream whole(dir + specifier);
    for (std::string part; std::getline(whole, part, '/');) {
      if (part == "..") {
        // A ".." above the root is dropped, as a browser does when it resolves a URL.
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
    }
    std::string out;
    // Joined without a leading slash, because the names in seen are compared with those of the
    // embedded files.
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
  };

  // A module enters seen when it is queued, not when it is fetched. Modules that import each other
  // are therefore requested once and the walk ends.
  std::set<std::string> seen{"app.js"};
  std::vector<std::string> pending{"app.js"};
  while (!pending.empty()) {
    std::string module = pending.back();
    pending.pop_back();
    auto r = Call({.path = "/" + module});
    EXPECT_EQ(r.status, 200) << module;
    EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8") << module;
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), kImport), end; it != end; ++it) {
      std::string target = resolve(module, (*it)[1].str());
      if (seen.insert(target).second) pending.push_back(target);
    }
  }
  // Every embedded module is part of the tree, which also shows that the
  // walk above followed the imports rather than stopping at app.js.
  for (const auto& f : http::WebFiles()) {
    if (f.name.starts_with("js/")) {
      EXPECT_TRUE(seen.contains(std::string(f.name))) << f.name << " is imported by no module";
    }
  }
}

TEST_F(Server, ThePanelIsOnlyReadAndUnknownMethodsAreNotImplemented) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  // An unknown method gets 501 whatever the path, even under /api/ without a session, so the
  // method is judged before the session. TRACE and OPTIONS are known methods and get 405 with the
  // allowed ones. An empty allow means that the reply must carry no value in that header.
  static constexpr Case kCases[] = {
      {"TRACE", "/", 405, "GET, HEAD"},
      {"POST", "/", 405, "GET, HEAD"},
      {"OPTIONS", "/", 405, "GET, HEAD"},
      {"DELETE", "/app.js", 405, "GET, HEAD"},
      {"FOO", "/", 501, ""},
      {"FOO", "/healthz", 501, ""},
      {"FOO", "/api/channels", 501, ""},
      {"POST", "/healthz", 404, ""},  // no file of that name: as before
      {"GET", "/", 200, ""},
  };
  for (const auto& c : kCases) {
    auto r = Call({.method = c.method, .path = c.path});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("<html"), std::string::npos) << c.method << " " << c.path;
    }
  }
}

TEST_F(Server, SurvivesOversizedAndMalformedRequests) {
  // A header line beyond the limit: the connection is dropped, the server
  // stays up.
  auto huge = Call({.path = "/healthz", .headers = {"X-Big: " + std::string(40 * 1024, 'x')}});
  EXPECT_NE(huge.status, 200);
  Session s = Login();
  // Spaces are legal white space in JSON, so the body holds no bad character that could be refused
  // first. The message checked below proves that it was the size.
  auto big = Authed(s, "PUT", "/api/settings", std::string(3 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(nlohmann::json::parse(big.body)["error"], "JSON inválido: http: request body too large");
  // The rest of the body may still be on its way, and on a connection kept open it would be read
  // as the next request.
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_EQ(Call({.path = "/healthz"}).status, 200);
}

}  // namespace
}  // namespace tivel::testing

namespace tivel::testing {
namespace {

using namespace std::chrono_literals;

// Handlers added to the live route table show what the listener does with
// requests in progress.
using Listener = HttpFixture;

TEST_F(Listener, TellsAHandlerWhenItsClientGoesAway) {
  std::atomic<int> outcome{0};  // 1: stop requested, 2: waited in vain
  server_->Table().outer.Handle("GET /test/wait", [&](const http::Request& req, http::Response& res) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only by the stop request or after the full
    // 20 seconds.
    cv.wait_for(lock, req.Stop(), 20s, [] { return false; });
    outcome = req.Stop().stop_requested() ? 1 : 2;
    res.Write("late\n");
  });
  auto r = Call({.path = "/test/wait", .timeoutMs = 300});
  EXPECT_EQ(r.status, 0) << "the client gave up";
  // The 30 seconds exceed the handler's 20, so a stop that never comes still ends as outcome 2. It
  // also keeps the test from returning while the handler may yet write to its local variables.
  ASSERT_TRUE(WaitFor([&] { return outcome.load() != 0; }, 30s));
  EXPECT_EQ(outcome.load(), 1);
}

TEST_F(Listener, ShutdownLetsRequestsInProgressFinish) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  server_->Table().outer.Handle("GET /test/slow", [&](const http::Request&, http::Response& res) {
    entered.set_value();
    released.wait();
    res.Write("finished\n");
  });
  auto reply = std::async(std::launch::async, [&] { return Call({.path = "/test/slow"}); });
  // Shutdown must not start before the handler is running, or there might be no request in
  // progress for it to wait for.
  entered.get_future().wait();
  // Shutdown blocks until the request is done, and the request is done only after release, so it
  // needs a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return listener_->Shutdown(10s); });
  // The listening socket closes at once, while the request still runs.
  EXPECT_TRUE(WaitFor([&] { return Call({.path = "/healthz", .timeoutMs = 2000}).status == 0; }, 10s));
  // Released only after new connections were seen to fail, which proves that the port closes
  // before the running request ends.
  release.set_value();
  EXPECT_TRUE(stopped.get());
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  listener_.reset();
}

TEST_F(Listener, ShutdownGivesUpAfterItsLimit) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  server_->Table().outer.Handle("GET /test/stuck", [&](const http::Request&, http::Response&) {
    entered.set_value();
    released.wait();
  });
  auto reply = std::async(std::launch::async, [&] { return Call({.path = "/test/stuck"}); });
  entered.get_future().wait();
  // The handler cannot return before release is set, so the 200 ms are certain to run out.
  auto r = listener_->Shutdown(200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  // The handler still waits on a future that is local to this test, so it is let go before the
  // listener and the locals are destroyed.
  release.set_value();
  listener_.reset();
  EXPECT_EQ(reply.get().status, 0) << "the connection was dropped";
}

}  // namespace
}  // namespace tivel::testing
