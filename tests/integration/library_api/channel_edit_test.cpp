/*
 * Creates and edits channels over HTTP against a live service, then reads the store directly, so
 * the answer and what was really written are checked apart. Files are laid out under the media
 * root first, Body builds the request, Call sends it, and store_ or Events shows the effect. Tests
 * of edits begin from rows put in with SaveDirect, whose invented durations reveal whether an
 * entry was kept or probed again. Tests of refusals end by looking for a channel or a channel_save
 * event that should not exist.
 */
#include <filesystem>

#include "api_fixture.hpp"

namespace tivel::testing {
namespace {

using nlohmann::json;

// Each path becomes an object holding only "path", which leaves ids, positions and durations to
// the service. Starting from json::array() matters for an empty list: without it the value would
// be sent as null.
json Body(const std::string& name, const std::vector<std::string>& paths, const std::string& mode = "copy") {
  json videos = json::array();
  for (const auto& p : paths) videos.push_back({{"path", p}});
  return {{"name", name}, {"category", ""}, {"poster", ""}, {"mode", mode}, {"videos", videos}};
}

// Rows for SaveDirect. The tests pass durations such as 111 that a one-second clip cannot have, so
// finding the same number later proves the file was not probed.
Video Stored(std::string path, double duration, int failures = 0, bool bad = false) {
  Video v;
  v.Path = std::move(path);
  v.Duration = duration;
  v.Failures = failures;
  v.Bad = bad;
  return v;
}

// Fields other than the name and the videos keep the defaults of Channel.
Channel Named(const std::string& name, std::vector<Video> videos) {
  Channel c;
  c.Name = name;
  c.Videos = std::move(videos);
  return c;
}

using ChannelEdit = ApiTest;

// What a channel makes of its files' picture and sound travels through the
// API: defaults when absent, stored and echoed when given, refused with the
// store's Spanish reason (and nothing written) when wrong.
TEST_F(ChannelEdit, PictureAndSoundChoicesAreCheckedStoredAndEchoed) {
  const std::string clip = Clip("a.mp4");
  // This channel stays in the store, so it takes index 0 of the later listing and counts as one of
  // the two channels at the end.
  const HttpReply plain = Call("POST", "/api/channels", Body("Sin elección", {clip}).dump());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Json().at("profile"), "source");
  EXPECT_EQ(plain.Json().at("languages"), json::array());
  EXPECT_EQ(plain.Json().at("subtitles"), "none");
  EXPECT_EQ(plain.Json().at("loudness"), false);
  EXPECT_EQ(plain.Json().at("logo"), false);

  json body = Body("Con perfil", {clip});
  body["profile"] = "720p";
  // A braced list of plain strings becomes a JSON array; only a list made of key and value pairs
  // would become an object.
  body["languages"] = {"spa", "eng"};
  body["subtitles"] = "spa";
  body["loudness"] = true;
  body["logo"] = true;
  const HttpReply chosen = Call("POST", "/api/channels", body.dump());
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  const auto id = chosen.Json().at("id").get<std::int64_t>();
  auto stored = store_->ChannelById(id);
  // Two layers are tested before any field is read: the result of the lookup and the channel
  // inside it.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Profile, "720p");
  EXPECT_EQ((*stored)->Languages, (std::vector<std::string>{"spa", "eng"}));
  EXPECT_EQ((*stored)->Subtitles, "spa");
  EXPECT_TRUE((*stored)->Loudness && (*stored)->Logo);
  const HttpReply listed = Call("GET", "/api/channels");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Json()[1].at("languages"), json({"spa", "eng"}));
  EXPECT_EQ(listed.Json()[1].at("profile"), "720p");

  struct Refusal {
    const char* key;
    json value;
    int status;
    const char* error;
  };
  // Each row spoils one key of an otherwise valid body, so the error text can only come from that
  // key.
  const Refusal refusals[] = {
      {"profile", "4k", 400, "perfil inválido: use source, 720p o 1080p"},
      {"languages", json({"es"}), 400, "idioma inválido: es (use códigos ISO 639-2 de tres letras, p. ej. spa)"},
      {"subtitles", "español", 400, "subtítulos inválidos: use none o un código ISO 639-2 de tres letras"},
  };
  for (const auto& k : refusals) {
    json bad = Body("Mal", {clip});
    bad[k.key] = k.value;
    const HttpReply r = Call("POST", "/api/channels", bad.dump());
    EXPECT_EQ(r.status, k.status) << k.key;
    EXPECT_EQ(r.Error(), k.error) << k.key;
  }
  // A list where a text belongs is refused by the reader.
  json wrongType = Body("Mal", {clip});
  wrongType["languages"] = "spa";
  EXPECT_EQ(Call("POST", "/api/channels", wrongType.dump()).status, 400);
  auto all = store_->Channels();
  ASSERT_TRUE(all);
  // The two are the channel with defaults and the one with every choice set.
  EXPECT_EQ(all->size(), 2u) << "nothing refused was written";
}

// The body carries values a client has no say in (an id, a wanted state, a runtime) next to real
// ones, to separate what is merely echoed from what is stored.
TEST_F(ChannelEdit, CreateConfinesProbesAndEchoes) {
  Clip("show/ep2.mp4");
  const std::string ep10 = Clip("show/ep10.mp4");
  // The first path climbs and comes back inside the media root, so it is accepted and answered in
  // resolved form. The spaces around the name are trimmed before it is saved.
  json body = Body("  Cine  ", {"show/../show/ep2.mp4", ep10});
  body["category"] = "Pelis";
  body["desired"] = true;
  body["id"] = 77;
  body["runtime"] = {{"state", "LIVE"}, {"started", "2025-01-02T03:04:05Z"}};
  const HttpReply r = Call("POST", "/api/channels", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json out = r.Json();
  const std::int64_t id = out.at("id").get<std::int64_t>();
  EXPECT_GT(id, 0);
  // The id sent in the body does not choose the new channel's id.
  EXPECT_NE(id, 77);
  EXPECT_EQ(out.at("name"), "Cine");
  EXPECT_EQ(out.at("desired"), true);  // echoed, not stored
  EXPECT_EQ(out.at("runtime").at("started"), "2025-01-02T03:04:05Z");
  ASSERT_EQ(out.at("videos").size(), 2u);
  EXPECT_EQ(out["videos"][0].at("path"), Media("show/ep2.mp4"));
  // A new entry is answered with id 0, so the reply is no source for the ids of its videos.
  EXPECT_EQ(out["videos"][0].at("id"), 0);
  EXPECT_NEAR(out["videos"][0].at("duration").get<double>(), 1.0, 0.2);

  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 1u);
  const Channel& c = channels->front();
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Name, "Cine");
  EXPECT_EQ(c.Category, "Pelis");
  EXPECT_FALSE(c.Desired);
  ASSERT_EQ(c.Videos.size(), 2u);
  EXPECT_EQ(c.Videos[1].Path, ep10);
  EXPECT_EQ(c.Videos[1].Position, 1);
  EXPECT_EQ(Events("channel_save"), 1);
  auto conn = store_->Lock();
  auto st = conn->Prepare("SELECT channel_id,message FROM events WHERE kind='channel_save'");
  // Step has to reach the first row before the columns, counted from 0, can be read.
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), id);
  EXPECT_EQ(st->Text(1), "Cine");
}

// The request names entries by path alone, so the service must pair each path with its stored row
// and carry over the id, duration, failure count and bad mark. The three rows cover a file that
// exists, one that is gone and one outside the media root.
TEST_F(ChannelEdit, ReorderKeepsStoredEntriesWithoutTouchingFiles) {
  const std::string real = Clip("a/real.mp4");
  const std::string gone = Media("a/removed.mp4");    // no such file any more
  const std::string outside = "/opt/elsewhere.mp4";   // outside the media root
  const std::int64_t id = SaveDirect(Named("Mix", {Stored(real, 111, 2, true), Stored(gone, 222), Stored(outside, 333, 1)}));
  auto before = store_->Videos(id);
  ASSERT_TRUE(before);

  // Any confinement or probe of these paths would fail the save; a probe of
  // the real file would also replace its stored duration.
  const HttpReply r = Call("PUT", "/api/channels/" + std::to_string(id), Body("Mix 2", {outside, real, gone}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json out = r.Json();
  EXPECT_EQ(out["videos"][0].at("id"), (*before)[2].ID);
  // The reply still shows the position held before the edit: the outside file was third (2) and is
  // now first. The store is where the new numbering 0, 1, 2 appears.
  EXPECT_EQ(out["videos"][0].at("position"), 2);
  EXPECT_EQ(out["videos"][1].at("position"), 0);

  auto after = store_->Videos(id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].Path, outside);
  EXPECT_EQ((*after)[0].Duration, 333);
  EXPECT_EQ((*after)[0].Failures, 1);
  EXPECT_EQ((*after)[1].Path, real);
  EXPECT_EQ((*after)[1].Duration, 111);
  EXPECT_EQ((*after)[1].Failures, 2);
  EXPECT_TRUE((*after)[1].Bad);
  EXPECT_EQ((*after)[2].Path, gone);
  EXPECT_EQ((*after)[2].Duration, 222);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*after)[i].Position, i);

  // The same removed path is refused when it is new to a channel.
  const HttpReply fresh = Call("POST", "/api/channels", Body("Otro", {gone}).dump());
  EXPECT_EQ(fresh.status, 400);
  // The one event belongs to the PUT; neither SaveDirect nor the refused POST adds any.
  EXPECT_EQ(Events("channel_save"), 1);
}

// A stored row is used up once it is matched. Of three equal paths the first takes the row with
// 111, the second the row with 222, and the third finds none left and is treated as a new file.
TEST_F(ChannelEdit, RepeatedPathReusesEachStoredCopyOnce) {
  const std::string p = Clip("dup.mp4");
  const std::int64_t id = SaveDirect(Named("Dup", {Stored(p, 111), Stored(p, 222)}));
  const HttpReply r = Call("PUT", "/api/channels/" + std::to_string(id), Body("Dup", {p, p, p}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto after = store_->Videos(id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].Duration, 111);
  EXPECT_EQ((*after)[1].Duration, 222);
  EXPECT_NEAR((*after)[2].Duration, 1.0, 0.2);  // the third one was probed
}

TEST_F(ChannelEdit, RunningChannelCannotBeEdited) {
  const std::string p = Clip("live.mp4");
  const std::int64_t id = SaveDirect(Named("Live", {Stored(p, 1)}));
  ASSERT_TRUE(server_->manager.Start(id));
  const std::string target = "/api/channels/" + std::to_string(id);

  // Sent while the channel runs, this still gets 400, so the body is parsed before the running
  // state is considered.
  const HttpReply malformed = Call("PUT", target, "{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.Error().starts_with("JSON inválido: ")) << malformed.body;
  // The empty name and the empty video list would each earn a 400. Getting 409 shows that the
  // running state is checked ahead of the contents.
  const HttpReply running = Call("PUT", target, Body("", {}).dump());  // invalid in other ways too
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.Error(), "Detenga el canal antes de editar");

  server_->manager.Stop(id, true);
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->front().Name, "Live");
  EXPECT_EQ(Events("channel_save"), 0);
  // The same target accepts an edit once the channel is stopped. It comes after the event count,
  // which it would raise.
  EXPECT_EQ(Call("PUT", target, Body("Live 2", {p}).dump()).status, 200);
}

// The body is taken by value, so the caller's copy stays as it was; an existing key is replaced
// and a new one added.
std::string withField(json body, const std::string& key, const json& value) {
  body[key] = value;
  return body.dump();
}

// All the cases run against one store that starts empty and is inspected once after the loop, so a
// write by any of them would show.
TEST_F(ChannelEdit, RefusalsWriteNothing) {
  const std::string clip = Clip("ok.mp4");
  // The file really exists, so its refusal is about where it lies and not about a missing file.
  testing::WriteFile(tmp_.path() / "outside.mp4", "x");
  // This one lies inside the media root with a video extension, so it passes the path check and
  // fails only when probed.
  testing::WriteFile(std::filesystem::path(media_) / "broken.mp4", "not a video at all");

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  // One more than the limit of 10000. Every entry is the same valid clip, which leaves the count
  // as the only reason to refuse.
  std::vector<std::string> tooMany(10001, clip);
  // Every row expects status 400, even the PUT to an id that does not exist; a case with another
  // status needs a test of its own.
  const Case cases[] = {
      {"POST", "/api/channels", Body("A", {}).dump(), "Seleccione de 1 a 10000 videos"},
      {"POST", "/api/channels", R"({"name":"A","videos":null})", "Seleccione de 1 a 10000 videos"},
      {"POST", "/api/channels", Body("A", tooMany).dump(), "Seleccione de 1 a 10000 videos"},
      {"POST", "/api/channels", R"({"name":"A","foo":1})", "JSON inválido: …"},
      {"POST", "/api/channels", "", "JSON inválido: …"},
      {"POST", "/api/channels", Body("A", {"../outside.mp4"}).dump(), "ruta fuera de medios"},
      {"POST", "/api/channels", Body("A", {tmp_.path().string() + "/outside.mp4"}).dump(), "ruta fuera de medios"},
      {"POST", "/api/channels", Body("A", {"broken.mp4"}).dump(),
       "No se pudo analizar el video " + Media("broken.mp4") + ": …"},
      {"POST", "/api/channels", Body("   ", {clip}).dump(), "nombre/categoría/poster inválido"},
      {"POST", "/api/channels", Body("A", {clip}, "fast").dump(), "modo inválido"},
      {"PUT", "/api/channels/999", Body("A", {clip}).dump(), "canal inexistente"},
      {"POST", "/api/channels", withField(Body("A", {}), "sources", json::array({"../"})), "ruta fuera de medios"},
      {"POST", "/api/channels", withField(Body("A", {}), "sources", json::array({"ok.mp4"})),
       "no es una carpeta: " + clip},
      {"POST", "/api/channels", withField(Body("A", {}), "sources", "carpeta"), "JSON inválido: …"},
      {"POST", "/api/channels", withField(Body("A", {clip}), "number", "07"), "número de canal inválido"},
      {"POST", "/api/channels", withField(Body("A", {clip}), "order", "random"), "orden inválido"},
  };
  for (const auto& c : cases) {
    const HttpReply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.error << " " << r.body;
    const std::string err = r.Error();
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so dropping three leaves the prefix: "JSON
      // inválido: …" is compared as "JSON inválido: ".
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  EXPECT_TRUE(channels->empty());
  EXPECT_EQ(Events("channel_save"), 0);
}

// A number the administrator gives is kept and echoed; one another channel
// holds is a conflict; a folder channel may be saved before it has files.
TEST_F(ChannelEdit, NumbersFoldersAndOrder) {
  const std::string clip = Clip("show/ep1.mp4");
  json first = Body("Uno", {clip});
  first["number"] = "5.1";
  const HttpReply made = Call("POST", "/api/channels", first.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Json().at("number"), "5.1");

  json second = Body("Dos", {});
  // The folder is given relative to the media root and answered as an absolute path.
  second["sources"] = json::array({"show"});
  second["order"] = "newest";
  const HttpReply folder = Call("POST", "/api/channels", second.dump());
  ASSERT_EQ(folder.status, 200) << folder.body;
  // No number was sent, so the service assigned one: with 5.1 in use it gives the whole number 6.
  EXPECT_EQ(folder.Json().at("number"), "6");
  EXPECT_EQ(folder.Json().at("sources"), json::array({Media("show")}));
  EXPECT_EQ(folder.Json().at("order"), "newest");

  json clash = Body("Tres", {clip});
  clash["number"] = "5.1";
  const HttpReply taken = Call("POST", "/api/channels", clash.dump());
  // A number already held is a conflict, 409, while a badly written one such as "07" is a 400.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.Error(), "el número de canal ya está en uso");
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 2u);
}

TEST_F(ChannelEdit, RuntimeStartedMustBeATime) {
  const std::string clip = Clip("time.mp4");
  auto withStarted = [&](const json& started) {
    json body = Body("Hora", {clip});
    body["runtime"] = {{"started", started}};
    return Call("POST", "/api/channels", body.dump());
  };
  const std::string notATime = R"(JSON inválido: json: cannot unmarshal string into field "started" of type time)";
  // The strings fail in different ways: a word, nothing, a day February does not have, a space in
  // place of the T, and no zone. The other two rows have the wrong JSON type, which the message
  // names, together with the value when it is a number.
  const std::pair<json, std::string> refused[] = {
      {"ayer", notATime},
      {"", notATime},
      {"2025-02-30T10:00:00Z", notATime},
      {"2025-01-02 03:04:05Z", notATime},
      {"2025-01-02T03:04:05", notATime},
      {5, R"(JSON inválido: json: cannot unmarshal number 5 into field "started" of type time)"},
      {json::array(), R"(JSON inválido: json: cannot unmarshal array into field "started" of type time)"},
  };
  for (const auto& [value, error] : refused) {
    const HttpReply r = withStarted(value);
    EXPECT_EQ(r.status, 400) << value.dump() << " " << r.body;
    EXPECT_EQ(r.Error(), error) << value.dump();
  }
  EXPECT_EQ(Events("channel_save"), 0);

  // What the API itself writes is taken back and echoed as sent; null is
  // no value at all.
  for (const json& value : {json("0001-01-01T00:00:00Z"), json("2025-03-01T19:04:05.25+01:00"), json(nullptr)}) {
    const HttpReply r = withStarted(value);
    ASSERT_EQ(r.status, 200) << value.dump() << " " << r.body;
    if (!value.is_null()) {
      EXPECT_EQ(r.Json().at("runtime").at("started"), value);
    }
  }
}

// An id that is not a number counts as no id, so the PUT creates a channel. A numeric id that is
// unknown, such as 999, is refused instead.
TEST_F(ChannelEdit, NonNumericIdCreates) {
  const std::string clip = Clip("one.mp4");
  const HttpReply r = Call("PUT", "/api/channels/abc", Body("Nuevo", {clip}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(r.Json().at("id").get<std::int64_t>(), 0);
  auto channels = store_->Channels();
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels->size(), 1u);
}

}  // namespace
}  // namespace tivel::testing
