/*
 * Tests the TMDB client against FakeHttp, a scripted server on the loopback address. Endpoints
 * built from the fake's URL take the place of the API and image bases, and the calls return a
 * Reply with a status, an error text and a body. The status need not be the one the server sent: a
 * 401 becomes 400, for example. The fake's record of requests shows what was sent, or that nothing
 * was, and the poster tests also inspect the files below a temporary data directory.
 */
#include "tmdb/tmdb.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "tmdb/http_get.hpp"

namespace tivel::tmdb {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttp;

// 32 hex digits in mixed case, the shape that is classified as an API key rather than a bearer
// token.
constexpr const char* kKey = "0123456789abcdef0123456789ABCDEF";
// The messages are compared in full, so a change of wording in the client has to be repeated here.
constexpr std::string_view kRejected =
    "TMDB rechazó la credencial. Usa la API key v3 o el API Read Access Token y guarda la configuración.";
constexpr std::string_view kUnreachable =
    "El servidor no pudo conectar con TMDB. Comprueba su acceso a Internet/DNS o vuelve a probar.";
constexpr std::string_view kNoKey =
    "La clave TMDB no está guardada. Ve a Configuración, introdúcela y pulsa Guardar configuración.";

// Both bases end in a slash because the rest of the path follows directly: "/3/" and
// "configuration" give "/3/configuration".
Endpoints At(const FakeHttp& fake) { return Endpoints{fake.URL() + "/3/", fake.URL() + "/t/p/"}; }

FakeHttp::Answer Status(int status, std::string body = "{}") { return FakeHttp::Answer{status, std::move(body)}; }

struct CredentialCase {
  const char* stored;
  bool apiKey;
  const char* value;
};

// Surrounding blanks are dropped, and so is a leading "Bearer" in any case, but only with a blank
// after it: "Bearereyabc" stays whole. What remains is an API key if it is exactly 32 hex digits;
// one digit more, or a 'g' among them, makes it a token.
constexpr CredentialCase kCredentials[] = {
    {"0123456789abcdef0123456789ABCDEF", true, "0123456789abcdef0123456789ABCDEF"},
    {"  0123456789abcdef0123456789ABCDEF \n", true, "0123456789abcdef0123456789ABCDEF"},
    {"Bearer 0123456789abcdef0123456789ABCDEF", true, "0123456789abcdef0123456789ABCDEF"},
    {"bEARER    0123456789abcdef0123456789ABCDEF  ", true, "0123456789abcdef0123456789ABCDEF"},
    {"0123456789abcdef0123456789ABCDEF0", false, "0123456789abcdef0123456789ABCDEF0"},  // 33
    {"0123456789abcdef0123456789ABCDEg", false, "0123456789abcdef0123456789ABCDEg"},    // not hex
    {"Bearer eyJhbGciOiJIUzI1NiJ9.token", false, "eyJhbGciOiJIUzI1NiJ9.token"},
    {"Bearereyabc", false, "Bearereyabc"},
    {"  read-token  ", false, "read-token"},
};

TEST(Credential, Classes) {
  for (const auto& c : kCredentials) {
    const Credential got = ClassifyCredential(c.stored);
    EXPECT_EQ(got.apiKey, c.apiKey) << c.stored;
    EXPECT_EQ(got.value, c.value) << c.stored;
  }
}

TEST(Fetch, ApiKeyGoesInTheSortedQueryAndNoAuthorization) {
  FakeHttp fake([](const FakeHttp::Seen&) { return Status(200, R"({"results":[]})"); });
  // Both arguments carry blanks that must not reach the request, and the "Bearer" in front of a
  // key must not turn it into a token.
  const Reply r = Search(std::string(" Bearer ") + kKey + " ", "  los sopranos & co ñ ", {}, At(fake));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, R"({"results":[]})");
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query is form-encoded: a blank becomes '+', '&' becomes %26 so that it does not start a
  // new parameter, and ñ becomes its two UTF-8 bytes, %C3%B1.
  EXPECT_EQ(seen[0].target, std::string("/3/search/multi?api_key=") + kKey +
                                "&language=es-ES&query=los+sopranos+%26+co+%C3%B1");
  EXPECT_TRUE(seen[0].HasHeader("Accept: application/json"));
  EXPECT_EQ(seen[0].headers.find("Authorization"), std::string::npos);
}

TEST(Fetch, OtherCredentialsAreBearerTokens) {
  FakeHttp fake([](const FakeHttp::Seen&) { return Status(200); });
  const Reply r = TestCredential("  tok.en-33  ", {}, At(fake));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error, "");
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole target is compared, which also shows that the token does not appear in the URL.
  EXPECT_EQ(seen[0].target, "/3/configuration?language=es-ES");
  EXPECT_TRUE(seen[0].HasHeader("Authorization: Bearer tok.en-33"));
}

TEST(Fetch, StatusMapping) {
  struct Case {
    FakeHttp::Answer answer;
    int status;
    std::string error;
  };
  // A valid JSON string of exactly 2 MiB: 2097150 letters and two quotes. The case with one more
  // blank is still valid JSON, so only the size can be the reason for its refusal.
  const std::string twoMiB = "\"" + std::string(2 * 1024 * 1024 - 2, 'a') + "\"";
  // How the server's status maps to the reply: 401 and 403 become 400 with the credential message,
  // 429 keeps its number, and the other failures become 502. A 200 counts as success only with a
  // valid JSON body, so an empty one is refused.
  const Case cases[] = {
      {Status(200, "not json"), 502, "TMDB devolvió una respuesta inválida"},
      {Status(200, ""), 502, "TMDB devolvió una respuesta inválida"},
      {Status(200, twoMiB), 200, ""},
      {Status(200, twoMiB + " "), 502, "TMDB devolvió una respuesta inválida"},
      {Status(401), 400, std::string(kRejected)},
      {Status(403), 400, std::string(kRejected)},
      {Status(429), 429, "TMDB ha limitado las consultas; espera unos segundos y reintenta."},
      {Status(500), 502, "TMDB devolvió un error temporal. Vuelve a probar."},
      {Status(404), 502, "TMDB devolvió un error temporal. Vuelve a probar."},
      {FakeHttp::Answer{302, "{}", {"Location: /3/configuration"}}, 502,
       "TMDB devolvió un error temporal. Vuelve a probar."},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the count of one request below belongs to this case alone.
    FakeHttp fake([&](const FakeHttp::Seen&) { return c.answer; });
    const Reply r = TestCredential(kKey, {}, At(fake));
    EXPECT_EQ(r.status, c.status) << c.answer.status << " " << c.answer.body.size();
    EXPECT_EQ(r.error, c.error) << c.answer.status << " " << c.answer.body.size();
    EXPECT_EQ(fake.Requests().size(), 1u) << "redirects are not followed";
  }
}

TEST(Fetch, RefusalsBeforeAnyRequest) {
  FakeHttp fake([](const FakeHttp::Seen&) { return Status(200); });
  const Endpoints at = At(fake);
  struct Case {
    std::string key;
    std::string q;
    std::string error;
  };
  const std::string n200(100, '\0');
  std::string enye100;
  // The limit counts bytes, not characters: 100 times the two-byte ñ is accepted, and one more
  // letter makes 201 bytes and is refused.
  for (int i = 0; i < 100; ++i) enye100 += "ñ";  // 200 bytes
  // A blank query or key counts as a missing one. The token with a line break would end its header
  // line and begin another, so it is refused instead of sent.
  const Case cases[] = {
      {kKey, " \t ", "Escribe el nombre de una película o serie"},
      {kKey, enye100 + "a", "Búsqueda demasiado larga"},
      {"   ", "matrix", std::string(kNoKey)},
      {"", "matrix", std::string(kNoKey)},
      {"token\r\nX-Injected: 1", "matrix", "Credencial TMDB inválida"},
  };
  for (const auto& c : cases) {
    const Reply r = Search(c.key, c.q, {}, at);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  // One server is shared by all the cases, so this shows that none of them got as far as a
  // request.
  EXPECT_TRUE(fake.Requests().empty());
  // 200 bytes exactly are sent.
  EXPECT_EQ(Search(kKey, enye100, {}, at).status, 200);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(Fetch, NoAnswerIsUnreachable) {
  const int port = testing::ClosedPort();
  // The port was just released, so the connection is refused at once. The image base stays empty
  // because this call uses only the API base.
  const Endpoints nowhere{"http://127.0.0.1:" + std::to_string(port) + "/3/", ""};
  const Reply r = TestCredential(kKey, {}, nowhere);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error, kUnreachable);
}

TEST(Fetch, CancellationEndsASlowAnswer) {
  // The two rounds stop the client at different points: while it waits for the headers, and in the
  // middle of a body that was announced longer than it is.
  for (bool inBody : {false, true}) {
    FakeHttp fake([&](const FakeHttp::Seen&) {
      FakeHttp::Answer a{200, "{\"partial\":"};
      a.hangBeforeHeaders = !inBody;
      a.hangInBody = inBody;
      return a;
    });
    std::stop_source stop;
    const Endpoints at = At(fake);
    // Runs on a thread of its own because the call blocks until it is cancelled, and the stop has
    // to come from this one.
    auto pending = std::async(std::launch::async, [&] { return TestCredential(kKey, stop.get_token(), at); });
    // Waiting for the recorded request makes sure that the stop hits a client already waiting for
    // its answer, not one that has yet to connect.
    ASSERT_TRUE(testing::WaitFor([&] { return fake.Requests().size() == 1; }, std::chrono::seconds(5)));
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Reply r = pending.get();
    // A cancelled call is reported like a server that cannot be reached; there is no separate
    // status for it.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error, kUnreachable);
  }
}

TEST(HttpGetLimit, TimeLimitCoversHeadersAndBody) {
  FakeHttp silent([](const FakeHttp::Seen&) {
    FakeHttp::Answer a;
    a.hangBeforeHeaders = true;
    return a;
  });
  GetOptions options;
  options.maxBody = 100;
  options.timeout = std::chrono::milliseconds(300);
  // With no headers inside the 300 ms there is no status to report, so the whole call is an error.
  EXPECT_FALSE(HttpGet(silent.URL() + "/", options, {}));

  FakeHttp slowBody([](const FakeHttp::Seen&) {
    FakeHttp::Answer a{200, "{\"a\":"};
    a.hangInBody = true;
    return a;
  });
  auto answer = HttpGet(slowBody.URL() + "/", options, {});
  // Once the headers have arrived, the call succeeds and keeps the status; the time running out in
  // the body shows only in readError. Callers therefore have to look at both.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->readError);
}

// ---------------------------------------------------------------------------
// Posters

struct PathCase {
  const char* path;
  bool valid;
};

// A valid path has one slash, at the start, ends in lower-case ".jpg" and contains no '?' or '#'.
// The part before the extension may be empty, as "/.jpg" shows.
constexpr PathCase kPosterPaths[] = {
    {"/abc.jpg", true},   {"abc.jpg", false},     {"/a/abc.jpg", false}, {"/abc.JPG", false},
    {"/abc.png", false},  {"/abc.jpg?x", false},  {"/ab?c.jpg", false},  {"/ab#c.jpg", false},
    {"/", false},         {"/.jpg", true},        {"//abc.jpg", false},
};

TEST(Poster, PathRules) {
  for (const auto& c : kPosterPaths) EXPECT_EQ(ValidPosterPath(c.path), c.valid) << c.path;
  // File names, unlike paths, have no slash at all, which also rules out "../x.jpg". The extension
  // must come last, so "abc.jpg.tmp" does not pass.
  for (const char* f : {"abc.jpg", "b6d8.jpg"}) EXPECT_TRUE(ValidPosterFile(f)) << f;
  for (const char* f : {"abc.png", "abc.JPG", "a/b.jpg", "../x.jpg", "abc.jpg.tmp"}) {
    EXPECT_FALSE(ValidPosterFile(f)) << f;
  }
  // Pins the name for one path. Another result would mean that a poster already on disk is looked
  // up under a new name.
  EXPECT_EQ(PosterFileName("/abc.jpg"), "b6d833ccb2fb1786b187c8b324948d99191533f0300ca0e4ffe9f5dec4cd9182.jpg");
}

class PosterStore : public ::testing::Test {
 protected:
  // The tests need this directory beforehand, as storing does not create it;
  // UnwritableDirectoryIsAServerError relies on that by removing it.
  void SetUp() override { fs::create_directories(tmp_ / "posters"); }
  std::string Data() const { return tmp_.path().string(); }
  testing::TempDir tmp_;
};

// Only the first three bytes, FF D8 FF, look like a JPEG; the rest is filler. They are written
// without a check, so size must be at least 3.
std::string Jpeg(std::size_t size) {
  std::string b(size, 'j');
  b[0] = '\xFF';
  b[1] = '\xD8';
  b[2] = '\xFF';
  return b;
}

TEST_F(PosterStore, StoresAJpegUnderItsDigest) {
  const std::string image = Jpeg(5 * 1024 * 1024);  // exactly the limit
  FakeHttp fake([&](const FakeHttp::Seen&) { return Status(200, image); });
  // The second round stores the same path again. It must replace the file, not add one: two
  // requests are recorded, but the directory holds a single entry.
  for (int i = 0; i < 2; ++i) {
    const Reply r = StorePoster(Data(), "/abc.jpg", {}, At(fake));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.body, "/posters/" + PosterFileName("/abc.jpg"));
  }
  const fs::path file = tmp_ / "posters" / PosterFileName("/abc.jpg");
  EXPECT_EQ(testing::ReadFile(file), image);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner-only access for the stored image.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "posters"), fs::directory_iterator()), 1);
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The poster path is appended to the image base after the size segment "w500".
  EXPECT_EQ(seen[0].target, "/t/p/w500/abc.jpg");
}

TEST_F(PosterStore, RefusedAnswers) {
  // A PNG signature with filler, sent with status 200, so the content alone is the reason for the
  // refusal.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, 'p');
  struct Case {
    FakeHttp::Answer answer;
    int status;
    std::string error;
  };
  // The content cases give 400, a wrong status 502. The 404 carries bytes that would pass as a
  // JPEG, which shows that the status decides first.
  const Case cases[] = {
      {Status(200, png), 400, "Imagen inválida"},
      {Status(200, Jpeg(5 * 1024 * 1024 + 1)), 400, "Imagen inválida"},
      {Status(200, ""), 400, "Imagen inválida"},
      {Status(404, Jpeg(10)), 502, "Poster no disponible"},
      {FakeHttp::Answer{302, "", {"Location: /t/p/w500/abc.jpg"}}, 502, "Poster no disponible"},
  };
  for (const auto& c : cases) {
    FakeHttp fake([&](const FakeHttp::Seen&) { return c.answer; });
    const Reply r = StorePoster(Data(), "/abc.jpg", {}, At(fake));
    EXPECT_EQ(r.status, c.status) << c.answer.status << " " << c.answer.body.size();
    EXPECT_EQ(r.error, c.error);
  }
  // No refused answer leaves a file behind, not even a temporary one.
  EXPECT_TRUE(fs::is_empty(tmp_ / "posters"));
  // An image server that does not accept connections gives the same reply as one that answers with
  // an error status.
  const Reply gone = StorePoster(Data(), "/abc.jpg", {},
                                 Endpoints{"", "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/"});
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.error, "Poster no disponible");
}

TEST_F(PosterStore, PathsThatCannotFormAURLNeverReachTMDB) {
  FakeHttp fake([](const FakeHttp::Seen&) { return Status(200, Jpeg(10)); });
  // Malformed percent escapes, control characters and a line break fail here although the paths
  // end in ".jpg"; the last three break the rules on slashes and '#'.
  for (const char* p : {"/a%zz.jpg", "/a%2.jpg", "/a\x01.jpg", "/a\x7f.jpg", "/a\r\nHost: x.jpg", "abc.jpg",
                        "/x/abc.jpg", "/abc.jpg#"}) {
    const Reply r = StorePoster(Data(), p, {}, At(fake));
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.error, "Ruta TMDB inválida") << p;
  }
  EXPECT_TRUE(fake.Requests().empty());
  // Escapes that are well formed pass through; raw blanks are escaped.
  EXPECT_EQ(StorePoster(Data(), "/a%20b c.jpg", {}, At(fake)).error, "");
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The existing %20 stays as it is, not escaped again to %2520, and the raw blank becomes %20 as
  // well.
  EXPECT_EQ(fake.Requests()[0].target, "/t/p/w500/a%20b%20c.jpg");
}

TEST_F(PosterStore, UnwritableDirectoryIsAServerError) {
  // The download succeeds and only the saving fails. The status 500 tells this local failure from
  // the 502 of an unavailable poster, and the error names the directory.
  fs::remove(tmp_ / "posters");
  FakeHttp fake([](const FakeHttp::Seen&) { return Status(200, Jpeg(10)); });
  const Reply r = StorePoster(Data(), "/abc.jpg", {}, At(fake));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error.find("posters"), std::string::npos) << r.error;
}

// The path is cut off after the host, and a port, where present, is kept as part of the origin.
TEST(Endpoints, ImageOriginIsSchemeAndHost) {
  EXPECT_EQ(ImageOrigin(Endpoints{"", "https://image.tmdb.org/t/p/"}), "https://image.tmdb.org");
  EXPECT_EQ(ImageOrigin(Endpoints{"", "http://127.0.0.1:9000/t/p/"}), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace tivel::tmdb
