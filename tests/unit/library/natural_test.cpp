#include "library/natural.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tivel {
namespace {

struct VideoCase {
  const char* path;
  bool video;
};

constexpr VideoCase kVideoCases[] = {
    {"/m/EPISODE.MKV", true},       {"/m/a.m4v", true},          {"/m/a.avi", true},
    {"/m/a.Mp4", true},             {"/m/a.mov", true},          {"/m/a.webm", true},
    {"/m/archive.tar.ts", true},    {"/m/clip.mp4.part", false}, {"/m/notes.txt", false},
    {"/m/mkv", false},              {"/m.mkv/file", false},      {"/m/.mkv", true},
    {"/m/a.mkvx", false},           {"/m/a.", false},            {"/m/a.wmv", false},
    {"plain.ts", true},
};

TEST(IsVideo, ExtensionOfTheFinalElementOnly) {
  for (const auto& c : kVideoCases) {
    EXPECT_EQ(isVideo(c.path), c.video) << c.path;
    EXPECT_FALSE(isAudio(c.path)) << c.path;
    EXPECT_EQ(isMedia(c.path), c.video) << c.path;
  }
}

// Files with only sound are among a folder's media, not its videos.
TEST(IsVideo, SoundFilesAreMediaButNoVideos) {
  struct Case {
    const char* path;
    bool audio;
  };
  static constexpr Case kCases[] = {
      {"/m/Song.MP3", true},  {"/m/a.flac", true},      {"/m/a.m4a", true},   {"/m/a.ogg", true},
      {"/m/a.opus", true},    {"/m/a.wav", true},       {"/m/a.aac", true},   {"/m/a.mp3.part", false},
      {"/m.mp3/notes", false}, {"/m/a.wma", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isAudio(c.path), c.audio) << c.path;
    EXPECT_FALSE(isVideo(c.path)) << c.path;
    EXPECT_EQ(isMedia(c.path), c.audio) << c.path;
  }
}

// Each pair is in strict natural order: first sorts before second and not the
// other way round.
struct OrderCase {
  const char* first;
  const char* second;
};

constexpr OrderCase kOrderCases[] = {
    {"ep1.mkv", "ep10.mkv"},
    {"ep2.mkv", "ep10.mkv"},
    {"Ep2", "ep10"},                       // case does not decide before numbers do
    {"ep2", "Ep10"},
    {"File1", "file1"},                    // equal ignoring case: bytes decide, upper case first
    {"ep01", "ep1"},                       // equal numbers: the text with leading zero is smaller bytewise
    {"a007b", "a7c"},                      // equal runs of different length, then the rest decides
    {"a00", "a1"},
    {"x99999999999999999999", "x100000000000000000000"},  // beyond 64 bits, no conversion
    {"x18446744073709551615", "x18446744073709551616"},
    {"x123456789012345678901234567890a", "x123456789012345678901234567890b"},
    {"abc", "abcd"},                       // prefix first
    {"", "a"},
    {"a1", "a1b"},
    {"a", "b1"},
    {"a9", "aa"},                          // digit byte vs letter byte: plain byte order
    {"éclair", "Élan"},                    // Unicode lower-casing: é-c < é-l
    {"Éa", "éa"},                          // tie-break on the original bytes
    {"ΣΟΦΙΑ2", "σοφια10"},                 // Greek capitals compare as their small letters
    {"äa", "Äb"},                          // lower-cased first: Ä is not smaller than ä here
    {"a\xff", "a\xff" "1"},                // invalid UTF-8 bytes are compared as they are
};

TEST(NaturalLess, PairsInStrictOrder) {
  for (const auto& c : kOrderCases) {
    EXPECT_TRUE(naturalLess(c.first, c.second)) << c.first << " < " << c.second;
    EXPECT_FALSE(naturalLess(c.second, c.first)) << c.second << " !< " << c.first;
  }
}

TEST(NaturalLess, IrreflexiveOnEqualTexts) {
  for (const char* s : {"", "ep1", "Ép01", "000"}) {
    EXPECT_FALSE(naturalLess(s, s)) << s;
  }
}

TEST(NaturalLess, SortsAFolderListing) {
  std::vector<std::string> names = {"ep10.mkv", "Ep2.mkv", "ep1.mkv", "EP01.mkv", "ep1.avi", "Ép3.mkv", "ep3.mkv"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  const std::vector<std::string> want = {"ep1.avi", "EP01.mkv", "ep1.mkv", "Ep2.mkv", "ep3.mkv", "ep10.mkv", "Ép3.mkv"};
  EXPECT_EQ(names, want);
}

TEST(UnicodeCase, LowerAndFoldKeepInvalidBytes) {
  EXPECT_EQ(LowerUnicode("ÀÉÎÕÜ ÑANDÚ Σ ǅ"), "àéîõü ñandú σ ǆ");
  EXPECT_EQ(LowerUnicode("A\xff" "B\xc3"), "a\xff" "b\xc3");
  EXPECT_EQ(FoldCase("Straße"), FoldCase("STRASSE"));
  EXPECT_EQ(FoldCase("Película"), FoldCase("PELÍCULA"));
  EXPECT_NE(FoldCase("Película"), FoldCase("PELICULA"));
  EXPECT_EQ(FoldCase("x\xfe"), "x\xfe");
}

}  // namespace
}  // namespace tivel
