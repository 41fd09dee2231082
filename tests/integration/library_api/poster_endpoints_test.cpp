/*
 * Tests TMDB search, the credential check and poster storage with the fake TMDB behind the
 * service. Each case sets the fake's answer, calls the service and checks the reply, and where it
 * matters also what the fake received, so a request that should not have gone out is noticed. The
 * fake is shared by the whole suite, so its counters are compared with a value read just before
 * the call. The set-up saves a key because searches are refused without one.
 */
#include <filesystem>

#include "api_fixture.hpp"
#include "support/wait_for.hpp"

namespace tivel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PosterApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    SetKey("0123456789abcdef0123456789abcdef");
  }
  // Changes the key alone and can be called again within a test, as the blank-key case does; the
  // service takes up the new value without a restart.
  void SetKey(const std::string& key) {
    Settings s = store_->GetSettings();
    s.TMDBKey = key;
    ASSERT_TRUE(store_->SaveSettings(s));
  }
  static void Answer(FakeHttp::Answer a) { SetTmdbAnswer(std::move(a)); }
  // Only the first four bytes are those of a JPEG and the rest is filler, 2004 bytes in all. A
  // poster is thus accepted without being a picture that decodes.
  static std::string Jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, 'j'); }
};

TEST_F(PosterApi, SearchPassesTMDBsDocumentThrough) {
  const std::string doc = R"({"page":1,"results":[{"poster_path":"/p.jpg","title":"Matrix <1999>"}]})";
  Answer({200, doc});
  const std::size_t before = tmdb_->Requests().size();
  // The query decodes to " la matrix ". The outer spaces are trimmed and the inner one is sent on
  // as "+".
  const HttpReply r = Call("GET", "/api/tmdb?q=%20la+matrix%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The document is passed on byte for byte, so "<" and ">" must not come back escaped.
  EXPECT_EQ(r.body, doc);
  const auto seen = tmdb_->Requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().target,
            "/3/search/multi?api_key=0123456789abcdef0123456789abcdef&language=es-ES&query=la+matrix");

  // The fake still gives the search document with status 200, which is enough for the check to
  // succeed.
  const HttpReply test = Call("GET", "/api/tmdb/test");
  EXPECT_EQ(test.body, "{\"ok\":true,\"message\":\"Conexión y credencial TMDB verificadas.\"}\n");
}

TEST_F(PosterApi, FailuresBecomeThePanelsMessages) {
  struct Case {
    FakeHttp::Answer answer;
    long status;
    std::string error;
  };
  // A rejected credential becomes 400 and a rate limit keeps its 429, while faults on TMDB's side
  // become 502. The redirect is not followed but reported like a server error, and a 200 whose
  // body is unusable is an error too.
  const Case cases[] = {
      {{401, "{}"}, 400,
       "TMDB rechazó la credencial. Usa la API key v3 o el API Read Access Token y guarda la configuración."},
      {{429, "{}"}, 429, "TMDB ha limitado las consultas; espera unos segundos y reintenta."},
      {{500, "{}"}, 502, "TMDB devolvió un error temporal. Vuelve a probar."},
      {{302, "", {"Location: http://127.0.0.1:1/"}}, 502, "TMDB devolvió un error temporal. Vuelve a probar."},
      {{200, "<html>"}, 502, "TMDB devolvió una respuesta inválida"},
      {{200, std::string(3 * 1024 * 1024, ' ')}, 502, "TMDB devolvió una respuesta inválida"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    const HttpReply r = Call("GET", "/api/tmdb?q=x");
    EXPECT_EQ(r.status, c.status) << c.answer.status;
    EXPECT_EQ(r.Error(), c.error);
  }
  // Two encoded spaces are empty once trimmed, so this counts as no query.
  EXPECT_EQ(Call("GET", "/api/tmdb?q=%20%20").Error(), "Escribe el nombre de una película o serie");
  EXPECT_EQ(Call("GET", "/api/tmdb?q=" + std::string(201, 'a')).Error(), "Búsqueda demasiado larga");
  // A key of spaces alone counts as not saved.
  SetKey("   ");
  const HttpReply none = Call("GET", "/api/tmdb/test");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Error(),
            "La clave TMDB no está guardada. Ve a Configuración, introdúcela y pulsa Guardar configuración.");
}

TEST_F(PosterApi, ClientThatLeavesCancelsTheOutboundRequest) {
  FakeHttp::Answer hang;
  hang.hangBeforeHeaders = true;
  Answer(hang);
  // Read before the call, so that connections finished earlier are not taken for this one.
  const int finished = tmdb_->Finished();
  // Half a second gives the request time to reach the fake before the client leaves.
  CallAndHangUp("/api/tmdb?q=slow", 500);
  // Without cancellation the service would hold TMDB's connection for its
  // full 15-second limit.
  EXPECT_TRUE(WaitFor([&] { return tmdb_->Finished() > finished; }, std::chrono::seconds(5)));
}

TEST_F(PosterApi, StoreAndServeAPoster) {
  const std::string jpeg = Jpeg();
  Answer({200, jpeg});
  const HttpReply r = Call("POST", "/api/posters", R"({"path":"/p.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string poster = r.Json().at("poster").get<std::string>();
  // The file name is derived from the TMDB path, so storing the same path again gives the same
  // poster address.
  EXPECT_EQ(poster, "/posters/" + http::digest("/p.jpg") + ".jpg");
  EXPECT_EQ(tmdb_->Requests().back().target, "/t/p/w500/p.jpg");
  EXPECT_EQ(Call("POST", "/api/posters", R"({"path":"/p.jpg"})").Json().at("poster"), poster);

  // Posters are served without a session.
  const HttpReply served = Call("GET", poster, "", false);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("content-type"), "image/jpeg");
  EXPECT_EQ(served.body, jpeg);
  // Both ends of a byte range are included, so 0-2 is three bytes.
  const HttpReply part = Call("GET", poster, "", false, {"Range: bytes=0-2"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, jpeg.substr(0, 3));

  const std::string file = poster.substr(std::string("/posters/").size());
  // The first name is the stored file with ".jpg" turned into ".JPG", so the case of the extension
  // alone causes the 404. The third decodes to a path with "..".
  const std::vector<std::string> refused = {"/posters/" + file.substr(0, file.size() - 4) + ".JPG", "/posters/x.png",
                                            "/posters/..%2Ftivel.db.jpg", "/posters/missing.jpg"};
  for (const std::string& target : refused) {
    const HttpReply r404 = Call("GET", target, "", false);
    EXPECT_EQ(r404.status, 404) << target;
    EXPECT_EQ(r404.body, "404 page not found\n") << target;
  }
}

TEST_F(PosterApi, RefusedPosters) {
  struct Case {
    std::string path;
    FakeHttp::Answer answer;
    long status;
    std::string error;
    // Whether the fake should see a request: a bad path is refused before TMDB is contacted.
    bool contacts;
  };
  // The path cases carry a good JPEG, so only the path can be at fault. The last case does too,
  // which shows that a 404 status outweighs a valid body.
  const Case cases[] = {
      {"/p.png", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"p.jpg", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"/a/p.jpg", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"/p.jpg?x=.jpg", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"/p%zz.jpg", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"/p\x01.jpg", {200, Jpeg()}, 400, "Ruta TMDB inválida", false},
      {"/p.jpg", {200, "\x89PNG\r\n\x1a\n...."}, 400, "Imagen inválida", true},
      {"/p.jpg", {404, Jpeg()}, 502, "Poster no disponible", true},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    const std::size_t before = tmdb_->Requests().size();
    const HttpReply r = Call("POST", "/api/posters", json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Error(), c.error) << c.path;
    EXPECT_EQ(tmdb_->Requests().size() > before, c.contacts) << c.path;
  }
  // Nothing may remain on disk, not even from the image that was downloaded and then refused.
  EXPECT_TRUE(fs::is_empty(fs::path(data_) / "posters"));
}

}  // namespace
}  // namespace tivel::testing
