// The backup and import endpoints, called through the server's API route
// table (the session guard in front of them is tested with the HTTP layer).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "backup/backups.hpp"
#include "backup_fixture.hpp"
#include "api/api.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tivel::testing::ExecSql;
using tivel::testing::ReadFile;
using tivel::testing::WriteFile;

// Encodes bytes as padded Base64, the form in which the preview endpoint takes a database. Three
// bytes make a 24-bit value that is cut into four 6-bit indexes, and a shorter rest is filled up
// with "=". Empty input gives an empty string.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three before multiplying: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The sum is on the left because size() is unsigned: in.size() - 2 would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended, which would set high bits and push
    // v >> 18 past the alphabet. "Man" is 0x4D616E, which gives the indexes 19, 22, 5, 46 and the
    // text "TWFu".
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two "=", two bytes give three and one: "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each test has its own server over the fixture's data directory, and the files under data_ are
// looked at directly, so a test can check both the answer and what the request left on disk.
class BackupApiTest : public tivel::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    server_ = http::NewServer(*store_, 2477, media_, false, "");
  }
  // The server goes first because it was built on the store that belongs to the base fixture.
  void TearDown() override {
    server_.reset();
    DataDirTest::TearDown();
  }

  // Hands one request straight to its handler, with no connection in between. When no handler
  // matches, an empty allow list means that the path is unknown (404), and a filled one that the
  // path exists for other methods (405).
  http::Response Call(const std::string& method, const std::string& target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::Request::Make(method, target, std::move(body), std::move(headers));
    // The lookup takes the path with its escapes still in place, so "..%2Ftivel-a.tar.gz" counts
    // as one name and is turned down by the handler, not by the route table.
    auto m = server_->Table().api.Find(method, req.RawPath());
    http::Response res;
    if (!m.handler) {
      res.SetStatus(m.allow.empty() ? 404 : 405);
      return res;
    }
    req.SetParams(m.params);
    (*m.handler)(req, res);
    return res;
  }

  static nlohmann::json Body(const http::Response& res) { return nlohmann::json::parse(res.Body()); }
  // The fallback text makes an answer without an error key show up as a failed comparison instead
  // of an exception.
  static std::string Error(const http::Response& res) { return Body(res).value("error", std::string("<none>")); }

  // Writes the file before resolving its path, since canonical needs an existing file. The
  // resolved form is the one the restore command is compared with.
  std::string Archive(const std::string& name, const std::string& content = "archive") {
    WriteFile(fs::path(data_) / "backups" / name, content);
    return fs::canonical(fs::path(data_) / "backups" / name).string();
  }

  // A small foreign database with one playable and one missing video.
  std::string ForeignBytes() {
    // Just this file is created, so one of the two video rows below is found and the other counts
    // as missing.
    WriteFile(fs::path(media_) / "a.mkv", "v");
    // A new file name for each call: a second CREATE TABLE on the same database would fail.
    const fs::path file = tmp_ / ("foreign" + std::to_string(n_++) + ".db");
    ExecSql(file,
            "CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO categories VALUES(1,'Cine');"
            "CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, category TEXT, poster TEXT);"
            "INSERT INTO channels VALUES(1,'Jugable','Cine',''),(2,'Perdido','','');"
            "CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INT, path TEXT, duration REAL, position INT);"
            "INSERT INTO videos VALUES(1,1,'a.mkv',10,0),(2,2,'/nowhere/b.mkv',5,0);");
    return ReadFile(file);
  }

  http::Response Preview(const std::string& bytes) {
    return Call("POST", "/api/import/preview", nlohmann::json{{"database", Base64(bytes)}}.dump());
  }

  // Counts the uploads kept on disk, which lie directly in the data directory as
  // import-<token>.db.
  int PreviewFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(data_)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("import-") && name.ends_with(".db")) ++n;
    }
    return n;
  }

  // Moves the file's access and modification times back by the given seconds, so that expiry can
  // be tested without waiting. A failed assertion leaves this helper only, not the calling test.
  void Age(const std::string& path, int seconds) {
    const time_t t = ::time(nullptr) - seconds;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }

  std::unique_ptr<http::Server> server_;
  int n_ = 0;
};

TEST_F(BackupApiTest, ListAnswersItemsAndNext) {
  auto res = Call("GET", "/api/backups");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  // Checked as raw text because the parsed object sorts its keys and would lose their order. It
  // also pins an empty list to [] instead of null.
  EXPECT_EQ(res.Body().substr(0, 23), R"({"items":[],"next":"000)");
  // A date in year 1 stands for no planned backup. After BackupEnabled is saved, the same field
  // must hold another date.
  EXPECT_THAT(Body(res)["next"].get<std::string>(), StartsWith("0001"));

  auto created = Call("POST", "/api/backups");
  ASSERT_EQ(created.Status(), 200) << created.Body();
  const std::string name = Body(created)["name"];
  Settings s = store_->GetSettings();
  s.BackupEnabled = true;
  ASSERT_TRUE(store_->SaveSettings(s));

  auto listed = Body(Call("GET", "/api/backups"));
  ASSERT_EQ(listed["items"].size(), 1u);
  // Keys in record order: name, size, at.
  EXPECT_THAT(Call("GET", "/api/backups").Body(), HasSubstr(R"({"items":[{"name":")" + name + R"(","size":)"));
  EXPECT_THAT(Call("GET", "/api/backups").Body(), HasSubstr(R"(,"at":")"));
  EXPECT_EQ(listed["items"][0]["name"], name);
  EXPECT_EQ(listed["items"][0]["size"], fs::file_size(fs::path(data_) / "backups" / name));
  EXPECT_THAT(listed["next"].get<std::string>(), ::testing::Not(StartsWith("0001")));
}

TEST_F(BackupApiTest, CreateFailureAnswers500WithTheCause) {
  // The backup cannot be made without this file, and the answer has to name it.
  fs::remove(fs::path(data_) / "config.json");
  auto res = Call("POST", "/api/backups");
  EXPECT_EQ(res.Status(), 500);
  EXPECT_THAT(Error(res), HasSubstr("config.json"));
}

TEST_F(BackupApiTest, DownloadServesTheArchiveWithItsQuotedName) {
  const std::string plain = Archive("tivel-a.tar.gz", "0123456789abcdef");
  auto res = Call("GET", "/api/backups/tivel-a.tar.gz");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Get("Content-Disposition"), R"(attachment; filename="tivel-a.tar.gz")");
  EXPECT_EQ(res.Get("Content-Type"), "application/gzip");
  ASSERT_TRUE(res.File());
  EXPECT_EQ(res.File()->length, 16u);

  // Both ends of the range are included: bytes 2 to 5 are four bytes from offset 2.
  auto ranged = Call("GET", "/api/backups/tivel-a.tar.gz", {}, {{"Range", "bytes=2-5"}});
  EXPECT_EQ(ranged.Status(), 206);
  ASSERT_TRUE(ranged.File());
  EXPECT_EQ(ranged.File()->offset, 2u);
  EXPECT_EQ(ranged.File()->length, 4u);

  // A quote, a backslash, a byte that is not valid UTF-8 and a control character, all in one file
  // name.
  Archive("tivel-q\"b\\c\xff\x01.tar.gz");
  auto odd = Call("GET", "/api/backups/tivel-q%22b%5Cc%FF%01.tar.gz");
  EXPECT_EQ(odd.Status(), 200);
  // In this raw string the backslashes are literal: the header carries \xff as four characters,
  // not as the byte itself.
  EXPECT_EQ(odd.Get("Content-Disposition"), R"(attachment; filename="tivel-q\"b\\c\xff\x01.tar.gz")");

  struct Case {
    const char* target;
    const char* error;  // substring
  };
  // The first two names are refused for their form, the third is well formed but has no file. All
  // of them answer 404 here, while delete and restore answer 400 for a bad name.
  static constexpr Case kCases[] = {
      {"/api/backups/backup.tar.gz", "nombre de backup inválido"},
      {"/api/backups/..%2Ftivel-a.tar.gz", "nombre de backup inválido"},
      {"/api/backups/tivel-none.tar.gz", "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.Status(), 404);
    EXPECT_THAT(Error(r), HasSubstr(c.error));
  }
}

TEST_F(BackupApiTest, DeleteRemovesOnlyValidArchives) {
  const std::string path = Archive("tivel-a.tar.gz");
  auto bad = Call("DELETE", "/api/backups/backup.tar.gz");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(Error(bad), "nombre de backup inválido");
  auto ok = Call("DELETE", "/api/backups/tivel-a.tar.gz");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(path));
  // Deleting an archive that is already gone is an error too, with the system's message and status
  // 400.
  auto again = Call("DELETE", "/api/backups/tivel-a.tar.gz");
  EXPECT_EQ(again.Status(), 400);
  EXPECT_THAT(Error(again), HasSubstr("No such file or directory"));
}

TEST_F(BackupApiTest, RestoreAnswersAShellSafeCommandAndChangesNothing) {
  // A command substitution, backticks and single quotes: a shell would act on each of them if the
  // path were not quoted correctly.
  const std::string path = Archive("tivel-$(touch x)`id`'q'.tar.gz");
  // Taken before the request, so that the comparison at the end shows that asking for the command
  // altered nothing in the folder.
  const auto before = tivel::testing::Snapshot(fs::path(data_) / "backups");
  auto res = Call("POST", "/api/backups/tivel-$(touch%20x)%60id%60'q'.tar.gz/restore");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  const auto body = Body(res);
  EXPECT_EQ(body["message"],
            "Ejecute en el servidor. La restauración detiene el servicio, valida el backup y conserva una copia "
            "previa.");
  const std::string command = body["command"];
  const std::string prefix = "sudo /opt/tivel-247/restore.sh ";
  ASSERT_THAT(command, StartsWith(prefix));
  // A POSIX shell receives the path as one literal argument (run inside the
  // temporary directory, so a quoting fault could not touch anything else).
  const std::string echo = "cd '" + tmp_.path().string() + "' && printf '%s' " + command.substr(prefix.size());
  FILE* p = ::popen(echo.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0);
  // printf adds no newline, so the output must equal the path exactly.
  EXPECT_EQ(out, path);
  // The shell ran inside tmp_, so a file named x there would mean that the substitution in the
  // name was executed.
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_EQ(tivel::testing::Snapshot(fs::path(data_) / "backups"), before);

  auto bad = Call("POST", "/api/backups/backup.tar.gz/restore");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(Error(bad), "nombre de backup inválido");
}

TEST_F(BackupApiTest, PreviewRefusesBadUploads) {
  // One byte more than 32 MiB. The oversized case puts the 15-character SQLite signature in place
  // of the first 15 bytes, so the length stays the same and the size alone decides. Encoded it
  // takes 44739244 characters, which is below the 48 MiB body limit, so the database limit is the
  // one that answers.
  const std::string big(32 * 1024 * 1024 + 1, 'x');
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // The first four rows fail on the request body, the following ones on the database field. The
  // last row has the right signature and an accepted size, so it is refused only when its tables
  // are looked for.
  const Case cases[] = {
      {"not JSON", "nope", "Carga inválida"},
      {"not an object", "[]", "Carga inválida"},
      {"database not a string", R"({"database":5})", "Carga inválida"},
      {"body over 48 MiB", std::string(48 * 1024 * 1024 + 1, ' '), "Carga inválida"},
      {"database missing", R"({"other":1})", "SQLite inválido o mayor de 32 MiB"},
      {"not Base64", R"({"database":"!!!!"})", "SQLite inválido o mayor de 32 MiB"},
      {"missing padding", R"({"database":"U1FMaXRlIGZvcm1hdCAzAA"})", "SQLite inválido o mayor de 32 MiB"},
      {"not SQLite", nlohmann::json{{"database", Base64("hello, this is not a database")}}.dump(),
       "SQLite inválido o mayor de 32 MiB"},
      {"too short", nlohmann::json{{"database", Base64("SQLite")}}.dump(), "SQLite inválido o mayor de 32 MiB"},
      {"over 32 MiB",
       R"({"database":")" + Base64(std::string("SQLite format 3") + big.substr(15)) + R"("})",
       "SQLite inválido o mayor de 32 MiB"},
      {"unreadable database", nlohmann::json{{"database", Base64(std::string("SQLite format 3") + std::string(600, '\0'))}}.dump(),
       "esquema no compatible: se requiere categories(id,name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Call("POST", "/api/import/preview", c.body);
    EXPECT_EQ(res.Status(), 400);
    EXPECT_EQ(Error(res), c.error);
    // A refused upload must leave no file behind, or it would take up one of the few preview
    // places.
    EXPECT_EQ(PreviewFiles(), 0);
  }
}

TEST_F(BackupApiTest, PreviewKeepsTheUploadUnderAToken) {
  const std::string bytes = ForeignBytes();
  // The key is spelled with other capitals and comes with an unknown neighbour. The preview
  // accepts both, while the confirmation refuses unknown keys.
  auto res = Call("POST", "/api/import/preview",
                  R"({"DataBase":")" + Base64(bytes) + R"(","extra":true})");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  const auto body = Body(res);
  const std::string token = body["token"];
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(body["categories"], nlohmann::json::array({"Cine"}));
  // The counts follow from ForeignBytes: a.mkv exists and b.mkv does not, so one of the two
  // channels could be started.
  EXPECT_EQ(body["available_videos"], 1);
  EXPECT_EQ(body["missing_videos"], 1);
  EXPECT_EQ(body["startable_channels"], 1);
  const fs::path file = fs::path(data_) / ("import-" + token + ".db");
  EXPECT_EQ(ReadFile(file), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 lets only the owner read and write the upload.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupApiTest, AtMostFourActivePreviewsAndExpiredOnesAreSwept) {
  const std::string bytes = ForeignBytes();
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    auto res = Preview(bytes);
    ASSERT_EQ(res.Status(), 200) << res.Body();
    tokens.push_back(Body(res)["token"]);
  }
  // The refused fifth request stores nothing, so the count stays at four.
  auto fifth = Preview(bytes);
  EXPECT_EQ(fifth.Status(), 429);
  EXPECT_EQ(Error(fifth), "Máximo de vistas previas activas; confirme una o espere 30 minutos");
  EXPECT_EQ(PreviewFiles(), 4);

  const std::string oldest = data_ + "/import-" + tokens[0] + ".db";
  // One second more than the 30 minutes named in the message, so this preview no longer counts.
  Age(oldest, 1801);
  // The request removes the expired file before it takes a place: 4 - 1 + 1 leaves four files
  // again.
  auto next = Preview(bytes);
  EXPECT_EQ(next.Status(), 200);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_EQ(PreviewFiles(), 4);
}

TEST_F(BackupApiTest, ConfirmAppliesOnceAndAnswersTheCounts) {
  auto preview = Preview(ForeignBytes());
  ASSERT_EQ(preview.Status(), 200);
  const std::string token = Body(preview)["token"];

  auto res = Call("POST", "/api/import/confirm", R"({"token":")" + token + R"(","start":false})");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  // Both channels are imported, including the one whose video is missing. The raw comparison fixes
  // the key order as well.
  EXPECT_EQ(res.Body(), "{\"ok\":true,\"imported\":2,\"start_requested\":0,\"messages\":[]}\n");
  EXPECT_EQ(Count("channels"), 2);
  EXPECT_EQ(Count("channels WHERE desired=1"), 0);
  // A successful confirmation removes the upload, which is why the same token is refused as
  // expired below.
  EXPECT_EQ(PreviewFiles(), 0);

  auto again = Call("POST", "/api/import/confirm", R"({"token":")" + token + R"(","start":false})");
  EXPECT_EQ(again.Status(), 400);
  EXPECT_EQ(Error(again), "Vista previa vencida");
  EXPECT_EQ(Count("channels"), 2);
}

TEST_F(BackupApiTest, ConfirmRefusesExpiredAndMalformedTokens) {
  auto preview = Preview(ForeignBytes());
  const std::string token = Body(preview)["token"];
  const std::string file = data_ + "/import-" + token + ".db";
  Age(file, 1801);
  struct Case {
    std::string what;
    std::string token;
  };
  // Each row breaks one rule. Cutting a character and adding a dot keeps the length at 64, so only
  // the character is wrong there, and the row of f's is well formed but matches no file. They
  // share one message, so the answer does not tell the cases apart.
  const Case cases[] = {
      {"expired", token},
      {"63 characters", token.substr(1)},
      {"65 characters", token + "a"},
      {"with a dot", token.substr(1) + "."},
      {"unknown", std::string(64, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Call("POST", "/api/import/confirm", R"({"token":")" + c.token + R"(","start":true})");
    EXPECT_EQ(res.Status(), 400);
    EXPECT_EQ(Error(res), "Vista previa vencida");
  }
  EXPECT_TRUE(fs::exists(file));  // an expired file is left for the sweep
  EXPECT_EQ(Count("channels"), 0);

  // The token is malformed as well, yet the error is about the JSON: the keys are checked before
  // the token.
  auto unknownKey = Call("POST", "/api/import/confirm", R"({"token":"x","foo":1})");
  EXPECT_EQ(unknownKey.Status(), 400);
  EXPECT_THAT(Error(unknownKey), StartsWith("JSON inválido: "));
}

TEST_F(BackupApiTest, ConfirmReportsChannelsThatCannotStart) {
  auto preview = Preview(ForeignBytes());
  const std::string token = Body(preview)["token"];
  // A manager that is shutting down refuses every start.
  server_->manager.Shutdown();
  auto res = Call("POST", "/api/import/confirm", R"({"token":")" + token + R"(","start":true})");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  const auto body = Body(res);
  EXPECT_EQ(body["imported"], 2);
  EXPECT_EQ(body["start_requested"], 0);
  // A channel that cannot start is still imported and adds one message. The first was passed to
  // the manager and refused, the second has no video to play. The messages follow the order of the
  // channels.
  EXPECT_EQ(body["messages"],
            nlohmann::json::array({"Jugable: servicio deteniéndose", "Perdido: pendiente de rutas"}));
}

TEST_F(BackupApiTest, ConfirmFailureKeepsThePreviewFile) {
  auto preview = Preview(ForeignBytes());
  const std::string token = Body(preview)["token"];
  const std::string file = data_ + "/import-" + token + ".db";
  // A second confirmation of a broken file: the file stays for another try.
  ExecSql(file, "UPDATE channels SET name=' ' WHERE id=1");
  // The name was valid at preview time and turned blank afterwards, so the confirmation itself has
  // to check it again.
  auto res = Call("POST", "/api/import/confirm", R"({"token":")" + token + R"(","start":false})");
  EXPECT_EQ(res.Status(), 400);
  EXPECT_EQ(Error(res), "nombre importado inválido");
  EXPECT_TRUE(fs::exists(file));
  // The second channel is valid but is not imported either: the import applies as a whole or not
  // at all.
  EXPECT_EQ(Count("channels"), 0);
}

}  // namespace
}  // namespace tivel
