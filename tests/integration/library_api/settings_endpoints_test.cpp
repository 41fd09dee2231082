/*
 * Drives the category and settings endpoints over HTTP and then looks at what the store holds, so
 * a reply and its lasting effect are checked together. Channels are put in with SaveDirect and
 * read back through store_, while categories and settings go in through Call. The steps of a test
 * build on each other: ids, names and the final event counts depend on the requests made before
 * them. Refused requests are part of those counts, since they must add no event.
 */
#include "api_fixture.hpp"

namespace tivel::testing {
namespace {

using nlohmann::json;

using CategoriesApi = ApiTest;
using SettingsApi = ApiTest;

// Walks all channels and answers a marker for an unknown id, so a channel that vanished cannot
// pass for one whose category was cleared.
std::string CategoryOf(Store& store, std::int64_t id) {
  auto channels = store.Channels();
  for (const auto& c : channels.value()) {
    if (c.ID == id) return c.Category;
  }
  return "<missing>";
}

TEST_F(CategoriesApi, RenameAndDeleteCarryChannelsAlong) {
  ASSERT_EQ(Call("POST", "/api/categories", R"({"name":"A","position":1})").body, "{\"ok\":true}\n");
  // Keys are matched without regard to case: "NAME" and "Position" fill the same fields as the
  // lower-case ones.
  ASSERT_EQ(Call("POST", "/api/categories", R"({"NAME":"B","Position":0})").status, 200);
  // The list is ordered by position and not by id: B has id 2 but position 0, so it precedes A at
  // position 1.
  EXPECT_EQ(Call("GET", "/api/categories").Json(),
            json::parse(R"([{"id":2,"name":"B","position":0},{"id":1,"name":"A","position":1}])"));

  Channel c;
  c.Name = "Uno";
  c.Category = "A";
  c.Videos.push_back(Video{0, "/x.mp4"});
  const std::int64_t ch = SaveDirect(c);
  Channel other = c;
  other.Name = "Dos";
  other.Category = "B";
  const std::int64_t ch2 = SaveDirect(other);

  // Channels hold their category by name, so renaming A to C has to rewrite "Uno" and leave "Dos",
  // which is in B, alone.
  EXPECT_EQ(Call("PUT", "/api/categories/1", R"({"name":"C","position":5})").status, 200);
  EXPECT_EQ(CategoryOf(*store_, ch), "C");
  EXPECT_EQ(CategoryOf(*store_, ch2), "B");

  // Taking another category's name fails as a whole: the channel rewrite is
  // rolled back with it.
  const HttpReply taken = Call("PUT", "/api/categories/1", R"({"name":"B","position":5})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.Error(), "La categoría ya existe") << taken.body;
  EXPECT_EQ(CategoryOf(*store_, ch), "C");
  EXPECT_EQ(CategoryOf(*store_, ch2), "B");
  const HttpReply again = Call("POST", "/api/categories", R"({"name":"B","position":9})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Error(), "La categoría ya existe") << again.body;
  // Names compare byte for byte, and a category keeps its own name when
  // only its position changes.
  EXPECT_EQ(Call("PUT", "/api/categories/1", R"({"name":"C","position":6})").status, 200);
  EXPECT_EQ(Call("PUT", "/api/categories/1", R"({"name":"b","position":6})").status, 200);
  EXPECT_EQ(CategoryOf(*store_, ch), "b");
  // Renaming an id that does not exist changes nothing, so no name is taken.
  EXPECT_EQ(Call("PUT", "/api/categories/99", R"({"name":"B","position":0})").status, 200);
  // The positions show which requests counted: 6 comes from the last accepted rename, while the
  // refused 5 and 9 and the update of id 99 left nothing behind.
  EXPECT_EQ(Call("GET", "/api/categories").Json(),
            json::parse(R"([{"id":2,"name":"B","position":0},{"id":1,"name":"b","position":6}])"));

  // The body of a DELETE is not parsed. The channel survives the loss of its category and is left
  // with none.
  EXPECT_EQ(Call("DELETE", "/api/categories/1", "not even json").status, 200);
  EXPECT_EQ(CategoryOf(*store_, ch), "");
  EXPECT_EQ(Call("GET", "/api/categories").Json(), json::parse(R"([{"id":2,"name":"B","position":0}])"));
  EXPECT_EQ(Call("DELETE", "/api/categories/99").status, 200);  // no such row: still ok
  // Two creations, four accepted updates (id 99 included) and two deletions (id 99 included) make
  // 8; the two refused requests add nothing.
  EXPECT_EQ(Events("category"), 8);
}

TEST_F(CategoriesApi, NameRules) {
  // Exactly 120 characters, the last one a space: the longest name accepted below, and proof that
  // it is stored untrimmed. One character more is refused in the loop.
  const std::string name120 = std::string(119, 'n') + " ";
  for (const std::string& bad : {std::string("   "), std::string(121, 'n'), std::string("a\nb"), std::string("a\rb")}) {
    const HttpReply r = Call("POST", "/api/categories", json{{"name", bad}, {"position", 0}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "Nombre inválido");
  }
  const HttpReply unknown = Call("POST", "/api/categories", R"({"name":"x","foo":1})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.Error().starts_with("JSON inválido: ")) << unknown.body;
  // None of the five refused requests may announce a change.
  EXPECT_EQ(Events("category"), 0);

  ASSERT_EQ(Call("POST", "/api/categories", json{{"name", name120}, {"position", -3}}.dump()).status, 200);
  const json list = Call("GET", "/api/categories").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), name120);
  EXPECT_EQ(list[0].at("position"), -3);
}

TEST_F(SettingsApi, CredentialIsMaskedAndKept) {
  const HttpReply initial = Call("GET", "/api/settings");
  ASSERT_EQ(initial.status, 200);
  json record = initial.Json();
  EXPECT_EQ(record.at("tmdb_key"), "");
  EXPECT_EQ(record.at("backup_path"), data_ + "/backups");

  record["tmdb_key"] = "secret-token";
  HttpReply r = Call("PUT", "/api/settings", record.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply carries a mask in place of the credential, while the store holds the real value.
  EXPECT_EQ(r.Json().at("tmdb_key"), "__KEEP__");
  EXPECT_EQ(store_->GetSettings().TMDBKey, "secret-token");
  EXPECT_EQ(r.body.find("secret-token"), std::string::npos);

  json again = Call("GET", "/api/settings").Json();
  EXPECT_EQ(again.at("tmdb_key"), "__KEEP__");
  // The record goes back as it was read, mask included. The mask must mean "keep the stored
  // value"; stored literally, it would destroy the credential on every unrelated edit.
  again["m3u_name"] = "canales.m3u";
  ASSERT_EQ(Call("PUT", "/api/settings", again.dump()).status, 200);
  EXPECT_EQ(store_->GetSettings().TMDBKey, "secret-token");
  EXPECT_EQ(store_->GetSettings().M3UName, "canales.m3u");

  // A value sent in place of the mask overwrites the stored one, which lets a client clear the
  // credential.
  again["tmdb_key"] = "";
  r = Call("PUT", "/api/settings", again.dump());
  EXPECT_EQ(r.Json().at("tmdb_key"), "");
  EXPECT_EQ(store_->GetSettings().TMDBKey, "");
  EXPECT_EQ(Events("settings"), 3);
}

TEST_F(SettingsApi, MissingKeysAreZeroNotStored) {
  json record = Call("GET", "/api/settings").Json();
  // A key left out is not filled in from the stored settings, so the path check fails although a
  // valid path is stored.
  record.erase("backup_path");
  HttpReply r = Call("PUT", "/api/settings", record.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "ruta de backup debe ser absoluta");

  // Here the path is missing too, yet the range error is the one reported: the numeric checks run
  // before the path check.
  r = Call("PUT", "/api/settings", R"({"m3u_name":"x.m3u"})");
  EXPECT_EQ(r.Error(), "valores de configuración fuera de rango");
  record = Call("GET", "/api/settings").Json();
  record["foo"] = 1;
  r = Call("PUT", "/api/settings", record.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.Error().starts_with("JSON inválido: ")) << r.body;
  EXPECT_NE(r.Error().find("foo"), std::string::npos);
  EXPECT_EQ(Events("settings"), 0);
  // After three refused updates the stored path is still the initial one.
  EXPECT_EQ(store_->GetSettings().BackupPath, data_ + "/backups");
}

}  // namespace
}  // namespace tivel::testing
