// The pure parts of the live-TV integration: the guide's projection and
// XML, the tuner's id and documents, the exposition format, the playlist
// reader of the continuous stream and the route classes of the totals.
#include <gtest/gtest.h>

#include <limits>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <set>
#include <system_error>
#include <thread>

#include "livetv/live_feed.hpp"
#include "livetv/monitoring.hpp"
#include "livetv/prometheus.hpp"
#include "livetv/tuner.hpp"
#include "livetv/tuner_discovery.hpp"
#include "livetv/xmltv.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace tivel::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Checks the live-TV functions against fixed tables and exact texts. A channel's videos and
// position go through ProjectProgrammes to become guide entries, which WriteXmltv turns into a
// document; the tuner, metrics, route and playlist functions are called with their values
// directly. The helper here builds a Video from a path, a duration and the bad flag and leaves its
// other fields at their defaults. The guide tests pass the fixed instant kNow, so the expected
// times do not depend on the real clock. Only the device-id and live-feed tests use a temporary
// directory and threads.
Video video(const char* path, double duration, bool bad = false) {
  Video v;
  v.Path = path;
  v.Duration = duration;
  v.Bad = bad;
  return v;
}

// 2026-03-01 12:00:00 UTC.
const TimePoint kNow = Clock::from_time_t(1772366400);

TEST(ReadableTitle, DropsFolderAndExtensionAndTurnsSeparatorsIntoBlanks) {
  struct Case {
    const char* path;
    const char* want;
  };
  // A run of separators becomes one blank and blanks at the ends go, so a__b..c reads as a b c.
  // When that leaves nothing, the file name is kept whole, extension included, so the title is not
  // empty.
  static constexpr Case kCases[] = {
      {"/media/Series A/My_Show.S01E02.mkv", "My Show S01E02"},
      {"/media/clip.mp4", "clip"},
      {"/media/a__b..c.ts", "a b c"},
      {"/media/ spaced _name .mp4", "spaced name"},
      {"/media/.hidden", "hidden"},       // a leading dot is no extension
      {"/media/noextension", "noextension"},
      {"/media/___.mkv", "___.mkv"},      // nothing readable left
      {"Película_ñ.mkv", "Película ñ"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ReadableTitle(c.path), c.want) << c.path;
  // Only the folder directly above the file counts; a file in the root or without any folder gives
  // an empty name.
  EXPECT_EQ(FolderName("/media/Series A/x.mkv"), "Series A");
  EXPECT_EQ(FolderName("/x.mkv"), "");
  EXPECT_EQ(FolderName("x.mkv"), "");
}

TEST(XmltvTime, IsUtcWithOffset) {
  EXPECT_EQ(XmltvTime(kNow), "20260301120000 +0000");
  // The fraction is cut, not rounded: 3599.999 s after noon is still 12:59:59, where rounding
  // would say 13:00:00.
  EXPECT_EQ(XmltvTime(kNow + 3599s + 999ms), "20260301125959 +0000");
  EXPECT_EQ(XmltvTime(Clock::from_time_t(0)), "19700101000000 +0000");
}

TEST(XmlText, EscapesMarkupAndRepairsText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Every byte that is no valid UTF-8 gets a replacement mark of its own, so the two-byte overlong
  // form gives two and the three-byte surrogate three. Control characters that XML forbids vanish
  // without a mark, while tab, newline and carriage return stay. The NUL is appended as a
  // character because a literal would end at it.
  const Case cases[] = {
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"},
      {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},
      {std::string("bell\x07 nul") + '\0' + "x", "bell nulx"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"€ ñ 😀", "€ ñ 😀"},
      {"\xEF\xBF\xBF", ""},  // U+FFFF is not an XML character
  };
  for (const auto& c : cases) EXPECT_EQ(XmlText(c.in), c.want) << c.in;
}

// Checks what every projection must hold: entries follow each other
// without gaps, the first holds `now`, the last reaches the horizon.
void expectContiguous(const std::vector<Programme>& p, TimePoint now, seconds horizon) {
  ASSERT_FALSE(p.empty());
  // An entry's stop is exclusive: one that ends exactly at now is over, so the first entry may
  // start at now but must end after it.
  EXPECT_LE(p.front().start, now);
  EXPECT_GT(p.front().stop, now);
  for (std::size_t i = 1; i < p.size(); ++i) ASSERT_EQ(p[i].start, p[i - 1].stop) << i;
  EXPECT_GE(p.back().stop, now + horizon);
}

TEST(ProjectProgrammes, FollowsThePlaylistFromWhatPlaysNow) {
  GuideChannel c;
  c.id = 3;
  c.category = "Series";
  c.running = true;
  c.videos = {video("/m/A/one.mkv", 600), video("/m/A/two_parts.mkv", 300.4), video("/m/B/bad.mkv", 100, true),
              video("/m/three.mkv", 0)};
  c.current = "/m/A/two_parts.mkv";
  c.progress = 100;
  auto p = ProjectProgrammes(c, kNow, 24h);
  expectContiguous(p, kNow, 24h);
  // A progress of 100 s puts the start 100 s back. The 300.4 s of the file count as 300, so 200 s
  // remain.
  EXPECT_EQ(p[0].start, kNow - 100s);
  EXPECT_EQ(p[0].stop, kNow + 200s);
  EXPECT_EQ(p[0].title, "two parts");
  EXPECT_EQ(p[0].subTitle, "") << "a folder's name is no episode title";
  EXPECT_EQ(p[0].category, "Series");
  EXPECT_EQ(p[0].length, 300);
  // The bad entry never appears; the unknown one holds the fixed slot.
  EXPECT_EQ(p[1].title, "three");
  EXPECT_EQ(p[1].subTitle, "");
  // A length of 0 says that the duration is unknown, even though the entry takes up kUnknownSlot
  // in the schedule.
  EXPECT_EQ(p[1].length, 0);
  EXPECT_EQ(p[1].stop - p[1].start, kUnknownSlot);
  EXPECT_EQ(p[2].title, "one");
  EXPECT_EQ(p[3].title, "two parts");
  for (const auto& e : p) {
    EXPECT_NE(e.title, "bad");
    EXPECT_EQ(e.channel, 3);
  }
  // 600 + 300 + 1800 s a round: the day takes 32 rounds and a bit.
  EXPECT_GE(p.size(), 24u * 3600 / 2700 * 3);
}

TEST(ProjectProgrammes, AClockChannelsGuideIsItsTimeline) {
  GuideChannel c;
  c.id = 4;
  c.running = true;
  c.videos = {video("/m/one.mkv", 600.5), video("/m/bad.mkv", 100, true), video("/m/two.mkv", 300)};
  // What plays now does not move the guide: the anchor alone places it.
  c.current = "/m/two.mkv";
  c.progress = 5;
  const double now = std::chrono::duration<double>(kNow.time_since_epoch()).count();
  // The anchor is in seconds since the epoch. A pass is 600.5 + 300 = 900.5 s because the bad file
  // takes no time in it. Of the 700 s into the third pass, 600.5 belong to the first file, so now
  // lies 99.5 s into the second.
  c.anchor = now - 2 * 900.5 - 700;  // two whole passes and 700 s ago
  auto p = ProjectProgrammes(c, kNow, 24h);
  expectContiguous(p, kNow, 24h);
  EXPECT_EQ(p[0].title, "two");
  // The times are compared as guide text, which drops the half second: a start 99.5 s ago falls in
  // the second written as 100 s ago, and an end 200.5 s ahead is written as 200.
  EXPECT_EQ(XmltvTime(p[0].start), XmltvTime(kNow - 100s));
  EXPECT_EQ(XmltvTime(p[0].stop), XmltvTime(kNow + 200s));
  EXPECT_EQ(p[1].title, "one");
  EXPECT_EQ(p[2].title, "two");
  for (const auto& e : p) EXPECT_NE(e.title, "bad");
  // A day of 900.5-s passes: two programmes each.
  EXPECT_GE(p.size(), 2u * 24 * 3600 / 901);
}

TEST(ProjectProgrammes, CasesWithoutACurrentEntryOrWithoutProgrammes) {
  struct Case {
    const char* name;
    bool running;
    std::string current;
    double progress;
    std::vector<Video> videos;
    // Only zero or not zero matters here; the value is no exact count of entries.
    std::size_t wantCount;  // 0: none; otherwise the projection is checked
    const char* wantFirst;
    seconds wantFirstStart;  // relative to now
  };
  // Progress counts only while its file is in the list and not bad; otherwise the first usable
  // file starts at now. A file that has run past its length keeps its real start: 150 s into a 60
  // s file, the entry begins 150 s ago and is stretched to end after now. The same holds for 4000
  // s into a file of unknown length, more than its 30-minute slot.
  const Case cases[] = {
      {"stopped", false, "/m/a.mkv", 5, {video("/m/a.mkv", 60)}, 0, "", 0s},
      {"all bad", true, "", 0, {video("/m/a.mkv", 60, true), video("/m/b.mkv", 60, true)}, 0, "", 0s},
      {"empty playlist", true, "", 0, {}, 0, "", 0s},
      {"before the first file", true, "", 0, {video("/m/a.mkv", 60, true), video("/m/b.mkv", 60)}, 1, "b", 0s},
      {"current left the playlist", true, "/m/gone.mkv", 30, {video("/m/a.mkv", 60)}, 1, "a", 0s},
      {"current marked bad", true, "/m/a.mkv", 30, {video("/m/a.mkv", 60, true), video("/m/b.mkv", 60)}, 1, "b", 0s},
      {"played past its duration", true, "/m/a.mkv", 150, {video("/m/a.mkv", 60)}, 1, "a", -150s},
      {"unknown and long playing", true, "/m/a.mkv", 4000, {video("/m/a.mkv", 0)}, 1, "a", -4000s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuideChannel g;
    g.id = 1;
    g.running = c.running;
    g.current = c.current;
    g.progress = c.progress;
    g.videos = c.videos;
    auto p = ProjectProgrammes(g, kNow, 24h);
    if (c.wantCount == 0) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    expectContiguous(p, kNow, 24h);
    EXPECT_EQ(p[0].title, c.wantFirst);
    EXPECT_EQ(p[0].start, kNow + c.wantFirstStart);
  }
}

// Clips of seconds are gathered into entries of a minute or more, titled
// with the channel's name, so the day is covered within the bound on
// entries; files of one title gathered keep it.
TEST(ProjectProgrammes, ShortClipsAreGatheredAndTheDayIsCovered) {
  GuideChannel g;
  g.id = 1;
  g.name = "Clips";
  g.running = true;
  g.videos = {video("/m/a.mkv", 2), video("/m/b.mkv", 3)};
  for (const bool clock : {false, true}) {
    SCOPED_TRACE(clock);
    // Zero means no anchor, so the guide follows the current file. One second back puts now in the
    // middle of the 2 s clip and takes the timeline path, so both ways of projecting must gather
    // clips.
    g.anchor = clock ? std::chrono::duration<double>(kNow.time_since_epoch()).count() - 1 : 0;
    auto p = ProjectProgrammes(g, kNow, 24h);
    expectContiguous(p, kNow, 24h);
    EXPECT_LE(p.size(), kMaxProgrammes);
    // The last entry is left out of the loop, so it may be shorter than the minimum.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      EXPECT_GE(p[i].stop - p[i].start, kShortestProgramme) << i;
      EXPECT_EQ(p[i].title, "Clips") << i;
      EXPECT_GT(p[i].gathered, 1) << i;
    }
  }
  g.anchor = 0;
  // Gathering ends with the file that reaches the minimum: 20 + 20 = 40 s is under a minute, and
  // the third file brings it to 90 s. All three parse to the same show, so that title stands and
  // not the channel's name, which is Clips here.
  g.videos = {video("/m/Show - S01E01.mkv", 20), video("/m/Show - S01E02.mkv", 20), video("/m/Show - S01E03.mkv", 50)};
  auto p = ProjectProgrammes(g, kNow, 24h);
  expectContiguous(p, kNow, 24h);
  EXPECT_EQ(p[0].title, "Show");
  EXPECT_EQ(p[0].stop - p[0].start, 90s);
  EXPECT_EQ(p[0].episodeOnscreen, "") << "one entry for three episodes names none";
  EXPECT_EQ(p[0].length, 90);
}

// The guide says what is on: the media record's show, episode title, plot,
// genres, year, episode numbers, artwork and rating, in the DTD's order;
// a file without a record is described by its names.
TEST(ProjectProgrammes, EntriesCarryWhatIsKnownOfTheirFiles) {
  GuideChannel g;
  g.id = 9;
  g.name = "Series";
  g.category = "Canal";
  g.running = true;
  g.videos = {video("/m/Show A/Season 1/Show A - S01E02 - Name.mkv", 1500),
              video("/m/Show A/Season 1/Show.A.S01E03E04.720p.WEB-DL.x264-GRP.mkv", 2900),
              video("/m/Films/Film (1999)/Film (1999).mp4", 6000)};
  MediaInfo ep;
  ep.Show = "Show A";
  ep.Season = 1;
  ep.Episode = 2;
  ep.EpisodeLast = 2;
  ep.Title = "The Road & Back";
  ep.Plot = "They walk <far>.";
  ep.Year = 2004;
  ep.Genres = {"Drama", "Misterio"};
  ep.Rating = "TV-14";
  ep.Artwork = "http://h/artwork?path=Show%20A/poster.jpg";
  // Records are found by the video's full path. Only the first file has one; what is expected of
  // the other two comes from their names.
  g.media.emplace(g.videos[0].Path, ep);
  auto p = ProjectProgrammes(g, kNow, 3h);
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0].title, "Show A");
  EXPECT_EQ(p[0].subTitle, "The Road & Back");
  // The xmltv_ns form counts from zero, so season 1 episode 2 is written 0.1. with an empty part
  // at the end.
  EXPECT_EQ(p[0].episodeNs, "0.1.");
  EXPECT_EQ(p[0].episodeOnscreen, "S01E02");
  EXPECT_EQ(p[0].date, "2004");
  EXPECT_EQ(p[1].title, "Show A");
  EXPECT_EQ(p[1].subTitle, "");
  // For a file with two episodes this form names the first alone, episode 3 as 2 counted from
  // zero; the onscreen form below carries the whole range.
  EXPECT_EQ(p[1].episodeNs, "0.2.");
  EXPECT_EQ(p[1].episodeOnscreen, "S01E03-E04");
  EXPECT_TRUE(p[1].genres.empty());
  EXPECT_EQ(p[2].title, "Film");
  EXPECT_EQ(p[2].date, "1999");
  EXPECT_EQ(p[2].episodeNs, "");

  // Only the first two entries are written: one with a full record and one known by its name,
  // which has no genres. Noon plus 1500 s gives the 12:25:00 stop.
  const std::string doc = WriteXmltv({g}, {p[0], p[1]});
  EXPECT_NE(doc.find("  <programme start=\"20260301120000 +0000\" stop=\"20260301122500 +0000\" channel=\"9.tivel\">\n"
                     "    <title>Show A</title>\n"
                     "    <sub-title>The Road &amp; Back</sub-title>\n"
                     "    <desc>They walk &lt;far&gt;.</desc>\n"
                     "    <date>2004</date>\n"
                     "    <category>Drama</category>\n"
                     "    <category>Misterio</category>\n"
                     "    <length units=\"seconds\">1500</length>\n"
                     "    <icon src=\"http://h/artwork?path=Show%20A/poster.jpg\"/>\n"
                     "    <episode-num system=\"xmltv_ns\">0.1.</episode-num>\n"
                     "    <episode-num system=\"onscreen\">S01E02</episode-num>\n"
                     "    <rating>\n      <value>TV-14</value>\n    </rating>\n"
                     "  </programme>\n"),
            std::string::npos)
      << doc;
  // Without genres the channel's category stands.
  EXPECT_NE(doc.find("<episode-num system=\"onscreen\">S01E03-E04</episode-num>"), std::string::npos);
  EXPECT_NE(doc.find("<category>Canal</category>"), std::string::npos);
}

TEST(ProjectProgrammes, AbsurdFiguresAreUnknownNotOverflow) {
  // What a broken file's timestamps report: far beyond any clock's span.
  for (const double absurd : {4294967295.0, 1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
    GuideChannel g;
    g.id = 2;
    g.running = true;
    // The absurd figure serves as duration and as progress. Converting it to clock ticks would
    // overflow, and NaN is false in every ordered comparison, so a plain upper limit would let it
    // pass.
    g.videos = {video("/m/huge.mkv", absurd), video("/m/ok.mkv", 600)};
    g.current = "/m/huge.mkv";
    g.progress = absurd;
    auto p = ProjectProgrammes(g, kNow, 24h);
    expectContiguous(p, kNow, 24h);
    EXPECT_EQ(p[0].length, 0) << absurd;
    EXPECT_EQ(p[1].title, "ok");
    EXPECT_LE(p[0].start, kNow);
    // However large the progress, the start stays within nine days of now, which keeps it an
    // ordinary date.
    EXPECT_GE(p[0].start, kNow - std::chrono::hours(24 * 9));
  }
}

TEST(WriteXmltv, ChannelsThenProgrammesWithOptionalParts) {
  GuideChannel a;
  a.id = 4;
  a.number = "2";
  a.name = "Cine & <Series>";
  a.icon = "http://h:8080/posters/x.jpg";
  GuideChannel b;
  b.id = 5;
  b.number = "5.1";
  b.name = "Sin póster";
  // This entry has a length and no description, so the length element appears and the note on an
  // approximate schedule does not.
  Programme known{.channel = 4, .start = kNow, .stop = kNow + 90s, .title = "T", .subTitle = "F", .category = "C",
                  .length = 90};
  // With no length set the entry counts as unknown: the length element is left out and a
  // description says that the time is approximate. Its slot makes it run from 12:00 to 12:30.
  Programme unknown{.channel = 5, .start = kNow, .stop = kNow + kUnknownSlot, .title = "U"};
  const std::string doc = WriteXmltv({a, b}, {known, unknown});
  // The whole text is compared, so order and indentation are fixed too: the format wants all
  // channels before the first programme. Empty parts, such as the second channel's icon, leave no
  // element behind.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
            "<tv generator-info-name=\"TIVEL\">\n"
            "  <channel id=\"4.tivel\">\n"
            "    <display-name>Cine &amp; &lt;Series&gt;</display-name>\n"
            "    <display-name>2</display-name>\n"
            "    <icon src=\"http://h:8080/posters/x.jpg\"/>\n"
            "  </channel>\n"
            "  <channel id=\"5.tivel\">\n"
            "    <display-name>Sin póster</display-name>\n"
            "    <display-name>5.1</display-name>\n"
            "  </channel>\n"
            "  <programme start=\"20260301120000 +0000\" stop=\"20260301120130 +0000\" channel=\"4.tivel\">\n"
            "    <title>T</title>\n"
            "    <sub-title>F</sub-title>\n"
            "    <category>C</category>\n"
            "    <length units=\"seconds\">90</length>\n"
            "  </programme>\n"
            "  <programme start=\"20260301120000 +0000\" stop=\"20260301123000 +0000\" channel=\"5.tivel\">\n"
            "    <title>U</title>\n"
            "    <desc lang=\"es\">Duración desconocida: horario aproximado de 30 minutos</desc>\n"
            "  </programme>\n"
            "</tv>\n");
}

TEST(DeviceID, CheckDigitAndStablePerDataDirectory) {
  // Every random value becomes a valid id that differs from it at most in
  // its last digit; changing any one digit of a valid id breaks it.
  for (std::uint32_t bits : {0u, 1u, 0x12345678u, 0xFFFFFFFFu, 0x80000000u, 0x0BADF00Du}) {
    const std::string id = DeviceIDFrom(bits);
    ASSERT_EQ(id.size(), 8u);
    EXPECT_TRUE(ValidDeviceID(id)) << id;
    // The shift drops the last hex digit, the one that carries the check, so the seven before it
    // must come through unchanged.
    EXPECT_EQ(std::stoul(id, nullptr, 16) >> 4, bits >> 4) << id;
    for (std::size_t i = 0; i < 8; ++i) {
      std::string changed = id;
      // A 0 becomes 1 and anything else becomes 0, so the digit really changes at each position
      // and the check must notice it.
      changed[i] = changed[i] == '0' ? '1' : '0';
      EXPECT_FALSE(ValidDeviceID(changed)) << changed;
    }
  }
  for (const char* bad : {"", "1234567", "123456789", "GGGGGGGG", "1234 678"}) EXPECT_FALSE(ValidDeviceID(bad)) << bad;

  testing::TempDir one, two;
  auto first = LoadDeviceID(one.path().string());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(ValidDeviceID(*first));
  // The second load must find the id that the first one wrote; a fresh random one would make the
  // tuner look like a new device.
  EXPECT_EQ(*LoadDeviceID(one.path().string()), *first);
  struct stat st {};
  ASSERT_EQ(::stat((one.path() / "tuner-id").c_str(), &st), 0);
  // The file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto other = LoadDeviceID(two.path().string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // A damaged file is replaced by a valid id.
  testing::WriteFile(two.path() / "tuner-id", "nonsense\n");
  // Text that is no valid id does not make the load fail; a new id is made and written over it,
  // with a newline at its end.
  auto repaired = LoadDeviceID(two.path().string());
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(ValidDeviceID(*repaired));
  EXPECT_EQ(testing::ReadFile(two.path() / "tuner-id"), *repaired + "\n");

  // Readers that ask at the same time on a first start (the tuner's HTTP
  // documents and its discovery) are given one id.
  testing::TempDir fresh;
  std::vector<std::string> ids(8);
  {
    // The inner block ends the threads' work: each jthread joins when the vector is destroyed, so
    // the ids are read only after all eight have been written. Each thread writes its own element
    // of a vector that no longer grows, so no lock is needed. A failed load leaves an empty text,
    // which the checks below refuse.
    std::vector<std::jthread> askers;
    for (auto& id : ids) askers.emplace_back([&] { id = LoadDeviceID(fresh.path().string()).value_or(""); });
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_TRUE(ValidDeviceID(ids[0]));
  EXPECT_EQ(testing::ReadFile(fresh.path() / "tuner-id"), ids[0] + "\n");
}

TEST(TunerDocuments, CarryTheFieldsMediaServersRead) {
  const TunerInfo info{.deviceId = DeviceIDFrom(0x1234560), .baseURL = "http://10.0.0.5:8080", .tunerCount = 3};
  const auto d = DiscoverDocument(info);
  EXPECT_EQ(d["FriendlyName"], "TIVEL");
  EXPECT_EQ(d["DeviceID"], info.deviceId);
  EXPECT_EQ(d["BaseURL"], "http://10.0.0.5:8080");
  EXPECT_EQ(d["LineupURL"], "http://10.0.0.5:8080/lineup.json");
  EXPECT_EQ(d["TunerCount"], 3);
  EXPECT_FALSE(d["ModelNumber"].get<std::string>().empty());
  EXPECT_FALSE(d["FirmwareName"].get<std::string>().empty());

  // The guide number is the channel's number, not its id.
  const std::vector<LineupEntry> lineup = {{7, "2", "Uno & \"dos\"", "http://h/streams/7/live.ts"},
                                           {9, "4.1", "Tres", "http://h/streams/9/live.ts"}};
  EXPECT_EQ(json::Write(LineupDocument(lineup)),
            R"([{"GuideNumber":"2","GuideName":"Uno \u0026 \"dos\"","VideoCodec":"H264","AudioCodec":"AAC","HD":1,)"
            R"("URL":"http://h/streams/7/live.ts"},)"
            R"({"GuideNumber":"4.1","GuideName":"Tres","VideoCodec":"H264","AudioCodec":"AAC","HD":1,)"
            R"("URL":"http://h/streams/9/live.ts"}])");
  // No channels must still give an array, not null, since a reader goes through the result as a
  // list.
  EXPECT_EQ(json::Write(LineupDocument({})), "[]");
  const std::string xml = LineupXml(lineup);
  EXPECT_NE(xml.find("<GuideNumber>2</GuideNumber>\n    <GuideName>Uno &amp; &quot;dos&quot;</GuideName>\n"
                     "    <VideoCodec>H264</VideoCodec>\n    <AudioCodec>AAC</AudioCodec>\n    <HD>1</HD>\n"
                     "    <URL>http://h/streams/7/live.ts</URL>"),
            std::string::npos)
      << xml;
  const std::string dev = DeviceXml(info);
  EXPECT_NE(dev.find("<URLBase>http://10.0.0.5:8080</URLBase>"), std::string::npos) << dev;
  EXPECT_NE(dev.find("<friendlyName>TIVEL</friendlyName>"), std::string::npos);
  EXPECT_NE(dev.find("<serialNumber>" + info.deviceId + "</serialNumber>"), std::string::npos);
  EXPECT_EQ(LineupStatusDocument()["ScanInProgress"], 0);
  // No scan endpoint exists, so none may be offered.
  EXPECT_EQ(LineupStatusDocument()["ScanPossible"], 0);
}

TEST(AdvertisedTuners, NeverHoldsViewersBackUnlessTheAdministratorSaysSo) {
  struct Case {
    int setting;
    std::int64_t channels;
    int want;
  };
  // A setting of 0 means automatic: four tuners a channel, at least 16 and at most 255, though not
  // fewer than there are channels. So 5 channels give 20, 64 would give 256 and are held at 255,
  // and 300 give 300. Another setting is taken as it is, above the limit too, as 999 shows.
  static constexpr Case kCases[] = {
      {0, 0, 16},   {0, 1, 16},    {0, 4, 16},    {0, 5, 20},     {0, 60, 240},
      {0, 64, 255}, {0, 150, 255}, {0, 300, 300}, {3, 150, 3},    {999, 1, 999},
  };
  for (const auto& c : kCases) EXPECT_EQ(AdvertisedTuners(c.setting, c.channels), c.want) << c.setting << " " << c.channels;
}

TEST(Prometheus, EscapesLabelsAndFormatsValues) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Backslash, quote and newline are escaped because they would end or alter the quoted label. A
  // byte that is no UTF-8 is replaced, since the text format is UTF-8.
  const Case labels[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"bad \xff", "bad \xEF\xBF\xBD"},
      {"ñandú", "ñandú"},
  };
  for (const auto& c : labels) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
  struct Value {
    double in;
    const char* want;
  };
  // Whole numbers such as 1e15 are written out in digits, much larger ones with an exponent. The
  // last three are the format's own spellings for values that are not finite.
  const Value values[] = {{0, "0"}, {42, "42"}, {-3, "-3"}, {1e15, "1000000000000000"}, {0.25, "0.25"},
                          {2.5e21, "2.5e+21"}, {std::nan(""), "NaN"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}};
  for (const auto& v : values) EXPECT_EQ(FormatSampleValue(v.in), v.want) << v.in;

  // A family without samples writes nothing, not even its HELP and TYPE lines. In help text the
  // backslash and the newline are escaped, so the text stays on one line.
  const std::string text = WritePrometheus({
      {"a_total", "Help with \\ and\nnewline.", "counter", {{{{"x", "1"}, {"y", "q\""}}, 3}}},
      {"empty", "Not written.", "gauge", {}},
      {"b", "Plain.", "gauge", {{{}, 0.5}}},
  });
  EXPECT_EQ(text,
            "# HELP a_total Help with \\\\ and\\nnewline.\n"
            "# TYPE a_total counter\n"
            "a_total{x=\"1\",y=\"q\\\"\"} 3\n"
            "# HELP b Plain.\n"
            "# TYPE b gauge\n"
            "b 0.5\n");
}

TEST(ServiceMetricFamilies, OneStateGaugePerStateAndNoSampleForMissingHostFigures) {
  ServiceCounters counters;
  // The two live requests must end up in one sample of value 2, as both fall in the 2xx class.
  counters.CountRequest(RouteClass::Live, 200);
  counters.CountRequest(RouteClass::Live, 200);
  counters.CountRequest(RouteClass::Api, 404);
  counters.CountEvent("watchdog_restart");
  counters.CountEvent("bad_file");
  counters.CountEvent("start");
  json::Value host = json::Value::object();
  // A null figure, like one that is absent, leaves its family without samples; a 0 would read as a
  // measured idle host.
  host["cpu_percent"] = nullptr;
  host["ram_total"] = 1024;
  const auto families = ServiceMetricFamilies(
      "9.8.7",
      {{.id = 2, .name = "Dos", .state = ChannelState::Live, .desired = true, .onAir = true, .encoderUp = true,
        .bitrateKbps = 2.5, .progressSeconds = 7, .restartsToday = 1},
       {.id = 3, .name = "Tres", .state = ChannelState::BadFile, .desired = true, .gaveUp = true}},
      counters, host);
  // The pointer leads into families and is valid as long as that vector is unchanged; it is null
  // for a name that is not there.
  auto find = [&](const std::string& name) -> const MetricFamily* {
    for (const auto& f : families)
      if (f.name == name) return &f;
    return nullptr;
  };
  const auto* state = find("tivel_channel_state");
  ASSERT_NE(state, nullptr);
  // Each channel has one sample for every state, with 1 on the state it is in and 0 on the others.
  // The first channel's samples fill the first half, which is why the loop below runs over one set
  // of states and the sum must be 1.
  ASSERT_EQ(state->samples.size(), 2 * std::size(kChannelStates));
  double on = 0;
  for (std::size_t i = 0; i < std::size(kChannelStates); ++i) {
    const auto& s = state->samples[i];
    on += s.value;
    if (s.value == 1) {
      EXPECT_EQ(s.labels.back().second, "LIVE");
    }
  }
  EXPECT_EQ(on, 1);
  // The build first, as Prometheus's info metrics are: one sample of 1.
  ASSERT_EQ(families.front().name, "tivel_build_info");
  EXPECT_EQ(families.front().samples.at(0).labels,
            (std::vector<std::pair<std::string, std::string>>{{"version", "9.8.7"}}));
  EXPECT_EQ(families.front().samples.at(0).value, 1);
  // On air and meant to run, per channel.
  const auto* onAir = find("tivel_channel_on_air");
  ASSERT_EQ(onAir->samples.size(), 2u);
  EXPECT_EQ(onAir->samples[0].value, 1);
  EXPECT_EQ(onAir->samples[1].value, 0);
  EXPECT_EQ(onAir->samples[1].labels.front().second, "3");
  EXPECT_EQ(find("tivel_channel_desired")->samples.at(1).value, 1);
  // Given up on and waiting for its retry: still meant to run, and said so.
  const auto* gaveUp = find("tivel_channel_gave_up");
  ASSERT_NE(gaveUp, nullptr);
  EXPECT_EQ(gaveUp->samples.at(0).value, 0);
  EXPECT_EQ(gaveUp->samples.at(1).value, 1);
  // Base units: 2.5 kbit/s is 312.5 bytes a second.
  EXPECT_EQ(find("tivel_channel_bitrate_bits_per_second"), nullptr);
  EXPECT_EQ(find("tivel_channel_bitrate_bytes_per_second")->samples.at(0).value, 312.5);
  const auto* requests = find("tivel_http_requests_total");
  // Only combinations that were counted appear, with api before live, so the 404 comes first
  // although it was counted last.
  ASSERT_EQ(requests->samples.size(), 2u);
  EXPECT_EQ(requests->samples[0].labels, (std::vector<std::pair<std::string, std::string>>{{"route", "api"}, {"code", "4xx"}}));
  EXPECT_EQ(requests->samples[1].value, 2);
  EXPECT_EQ(find("tivel_watchdog_restarts_total")->samples.at(0).value, 1);
  EXPECT_EQ(find("tivel_files_marked_bad_total")->samples.at(0).value, 1);
  EXPECT_TRUE(find("tivel_host_cpu_percent")->samples.empty());
  EXPECT_TRUE(find("tivel_disk_total_bytes")->samples.empty());
  EXPECT_EQ(find("tivel_host_memory_total_bytes")->samples.at(0).value, 1024);
}

TEST(OnAir, StaysOnAcrossTheGapBetweenFilesAndGoesOffWhenSegmentsStop) {
  struct Case {
    const char* playlist;
    double target;
  };
  // A target that is missing, negative or no number gives 0, which OnAir takes as none announced.
  static constexpr Case kTargets[] = {
      {"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:9\n", 4},
      {"#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n", 10},
      {"#EXT-X-TARGETDURATION:6", 6},
      {"#EXTM3U\n#EXTINF:4.0,\nsegment-1.ts\n", 0},
      {"#EXT-X-TARGETDURATION:x\n", 0},
      {"#EXT-X-TARGETDURATION:-4\n", 0},
      {"", 0},
  };
  for (const auto& c : kTargets) EXPECT_EQ(TargetDuration(c.playlist), c.target) << c.playlist;

  using Age = std::chrono::duration<double>;
  struct State {
    bool running;
    std::optional<Age> age;
    double target;
    bool want;
  };
  // The rows fit a limit of three target durations: 12 s for a target of 4, still on at exactly 12
  // and off at 12.5, and 30 s for a target of 10. Without an age there is no segment yet, so the
  // channel is off, and a stopped channel is off however fresh its last segment is.
  const State states[] = {
      {true, Age(0.5), 4, true},
      {true, Age(9), 4, true},    // a file change: the next encoder's first segment is on its way
      {true, Age(12), 4, true},
      {true, Age(12.5), 4, false},
      {true, Age(29), 10, true},  // long segments wait longer
      {true, Age(31), 10, false},
      {true, Age(11), 0, true},   // no target announced: 12 seconds
      {true, std::nullopt, 4, false},
      {false, Age(1), 4, false},
  };
  for (const auto& s : states)
    EXPECT_EQ(OnAir(s.running, s.age, s.target), s.want)
        << s.running << " " << (s.age ? s.age->count() : -1) << " " << s.target;
}

TEST(ClassifyRoute, NamesEveryKindOfRequest) {
  struct Case {
    const char* path;
    const char* want;
  };
  // live.ts lies in the same folder and has the same extension as the segments but is a class of
  // its own, so the file name must be looked at. Paths that match nothing else count as static.
  static constexpr Case kCases[] = {
      {"/healthz", "health"},         {"/api/login", "login"},
      {"/api/channels", "api"},       {"/playlist/tivel.m3u", "playlist"},
      {"/streams/1/index.m3u8", "stream"}, {"/streams/1/segment-9.ts", "stream"},
      {"/streams/1/live.ts", "live"}, {"/epg.xml", "guide"},
      {"/discover.json", "tuner"},    {"/lineup.json", "tuner"},
      {"/lineup_status.json", "tuner"}, {"/device.xml", "tuner"},
      {"/metrics", "metrics"},        {"/posters/a.jpg", "poster"},
      {"/", "static"},                {"/app.js", "static"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RouteClassName(ClassifyRoute(c.path)), c.want) << c.path;
  // Codes outside 100 to 599 go to other, so an odd status cannot add a new label value.
  const std::pair<int, const char*> statuses[] = {{101, "1xx"}, {200, "2xx"}, {206, "2xx"}, {304, "3xx"},
                                                  {404, "4xx"}, {503, "5xx"}, {99, "other"}, {600, "other"}};
  for (const auto& [status, want] : statuses) EXPECT_EQ(StatusClassName(ClassifyStatus(status)), want) << status;
}

TEST(ListedSegmentNumbers, ReadsOurSegmentNamesInOrder) {
  // The numbers come from the file names. A discontinuity tag marks only the segment after it, so
  // 42 has the flag and the next one does not. Names with no number, with a letter in it or with
  // another prefix are skipped, carriage returns are dropped, and the last line needs no newline.
  // The 16-digit number does not fit in 32 bits.
  const auto listed = ListedSegmentNumbers(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:41\n#EXTINF:4.0,\nsegment-41.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4.0,\r\n"
      "segment-42.ts\r\n#EXTINF:4.0,\nsegment-.ts\nsegment-4x.ts\nother-43.ts\nsegment-1772366400000000.ts");
  const std::vector<ListedSegment> want = {{41, "segment-41.ts", false},
                                           {42, "segment-42.ts", true},
                                           {1772366400000000, "segment-1772366400000000.ts", false}};
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(ListedSegmentNumbers("").empty());
}

TEST(LiveFeeds, AWatcherTheHostRefusesIsRetriedAfterABackOffWhileNoReaderIsLetIn) {
  testing::TempDir dir;
  // These are declared before feeds and so outlive it, which matters because its callbacks hold
  // references to them.
  std::atomic<int> refusals = 2, attempts = 0;
  std::vector<std::string> faults;
  LiveFeeds feeds(dir.path().string(),
                  {.running = [](std::int64_t) { return true; },
                   .startThread =
                       [&](std::function<void()> body) {
                         ++attempts;
                         // fetch_sub returns the value before the subtraction: 2 and 1 throw, and
                         // the third call sees 0 and starts a real thread. That gives the 3
                         // attempts expected below.
                         if (refusals.fetch_sub(1) > 0)
                           throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
                         return std::thread(std::move(body));
                       },
                   .fault = [&](const std::string& why) { faults.push_back(why); }},
                  10ms);
  // Nobody would wake a reader at the live edge: none is let in.
  EXPECT_EQ(feeds.Open(1), nullptr);
  EXPECT_EQ(feeds.Open(1), nullptr);
  EXPECT_EQ(attempts.load(), 1) << "no new attempt within the back-off";
  // Opening again is what sets off a new attempt once the 10 ms have passed, so the wait calls
  // Open until it gives a feed.
  EXPECT_TRUE(testing::WaitFor([&] { return feeds.Open(1) != nullptr; }, 5s));
  EXPECT_EQ(attempts.load(), 3);
  // The second refusal falls in the same episode and adds no message.
  ASSERT_EQ(faults.size(), 1u) << "said once per episode";
  EXPECT_TRUE(faults[0].starts_with("no se pudo iniciar el hilo del flujo continuo: pthread_create")) << faults[0];
  EXPECT_NE(feeds.Open(2), nullptr);
  EXPECT_EQ(attempts.load(), 3) << "one watcher for every feed";
}

TEST(CopyFitsOnDisk, KeepsTheLargerOfFivePercentAnd256MiBFree) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = 1ull << 30;
  // What stays free after the copy must reach the larger of 5 % of the disk and 256 MiB. On 1 GiB,
  // 5 % is about 51 MiB, so 256 rules: 258 - 2 leaves just enough and 257 - 2 does not. The
  // figures are unsigned, so when the copy is larger than the free space a plain subtraction would
  // wrap to a huge number; the last row covers that.
  struct Case {
    std::uint64_t total, available, size;
    bool fits;
  } const kCases[] = {
      {100 * GiB, 50 * GiB, 2 * MiB, true},
      {100 * GiB, 5 * GiB + 2 * MiB, 2 * MiB, true},       // exactly 5 % left
      {100 * GiB, 5 * GiB + 2 * MiB - 1, 2 * MiB, false},  // a byte under it
      {1 * GiB, 258 * MiB, 2 * MiB, true},                 // small disk: 256 MiB rules
      {1 * GiB, 257 * MiB, 2 * MiB, false},
      {20 * MiB, 20 * MiB, 2 * MiB, false},  // a tiny volume never takes copies
      {100 * GiB, 1 * MiB, 2 * MiB, false},  // less free than the copy
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CopyFitsOnDisk(c.total, c.available, c.size), c.fits) << c.total << " " << c.available << " " << c.size;
}

}  // namespace
}  // namespace tivel::http
