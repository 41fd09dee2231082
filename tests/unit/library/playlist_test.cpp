#include "library/playlist.hpp"

#include <gtest/gtest.h>

namespace tivel {
namespace {

Channel MakeChannel(std::int64_t id, std::string name, std::string category, std::string poster) {
  Channel c;
  c.ID = id;
  c.Name = std::move(name);
  c.Category = std::move(category);
  c.Poster = std::move(poster);
  return c;
}

TEST(RenderPlaylist, ExactText) {
  const std::vector<Channel> channels = {
      MakeChannel(1, "Cine \"clásico\"", "Películas", "/posters/ab.jpg"),
      MakeChannel(12, "Line\r\nBreak", "", ""),
      MakeChannel(3, "Kids & <Co>", "A \"B\"\nC", ""),
  };
  // The stored poster is a path from the root, so the base address goes in front of it. With no
  // poster the attribute stays as an empty tvg-logo="", not as the bare base address.
  EXPECT_EQ(renderPlaylist(channels, "http://tv.local:2477"),
            "#EXTM3U\n"
            "#EXTINF:-1 tvg-id=\"1\" tvg-logo=\"http://tv.local:2477/posters/ab.jpg\" group-title=\"Películas\","
            "Cine 'clásico'\n"
            "http://tv.local:2477/streams/1/index.m3u8\n"
            "#EXTINF:-1 tvg-id=\"12\" tvg-logo=\"\" group-title=\"\",LineBreak\n"
            "http://tv.local:2477/streams/12/index.m3u8\n"
            "#EXTINF:-1 tvg-id=\"3\" tvg-logo=\"\" group-title=\"A 'B'C\",Kids & <Co>\n"
            "http://tv.local:2477/streams/3/index.m3u8\n");
}

// Whatever a reader takes for the end of a line is left out of names,
// categories and addresses, so no text can begin an entry of its own.
TEST(RenderPlaylist, NamesCarryNoLineOrPageBreakOfAnyKind) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"A\xe2\x80\xa8#EXTINF:-1,B", "A#EXTINF:-1,B"},  // LINE SEPARATOR
      {"A\xe2\x80\xa9" "B", "AB"},                      // PARAGRAPH SEPARATOR
      {"A\xc2\x85" "B", "AB"},                          // NEL
      {"A\x0b" "B\x0c" "C", "ABC"},                     // vertical tab, form feed
      {std::string("A\0B", 3), "AB"},                   // NUL
      {"A\x1b[2JB\x7f", "A[2JB"},                      // ESC, DEL
      {"A\x85" "B", "AB"},                              // a lone byte that is no UTF-8
      {"A\xc2\x9f" "B", "AB"},                          // the last C1 control
      {"Ñandú \xe2\x80\xa6 \xc2\xa0€", "Ñandú \xe2\x80\xa6 \xc2\xa0€"},  // text stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::vector<Channel> channels = {MakeChannel(1, c.name, c.name, "")};
    EXPECT_EQ(renderPlaylist(channels, "http://x"), "#EXTM3U\n#EXTINF:-1 tvg-id=\"1\" tvg-logo=\"\" group-title=\"" +
                                                        c.shown + "\"," + c.shown + "\nhttp://x/streams/1/index.m3u8\n");
    EXPECT_EQ(renderGuidePlaylist(channels, "http://x"),
              "#EXTM3U url-tvg=\"http://x/epg.xml\" x-tvg-url=\"http://x/epg.xml\"\n#EXTINF:-1 tvg-id=\"1.tivel\" "
              "tvg-chno=\"1\" tvg-name=\"" +
                  c.shown + "\" group-title=\"" + c.shown + "\"," + c.shown + "\nhttp://x/streams/1/index.m3u8\n");
  }
}

TEST(RenderPlaylist, NoChannelsIsTheHeaderAlone) { EXPECT_EQ(renderPlaylist({}, "http://x"), "#EXTM3U\n"); }

// The guide form lists channels by number (a record without one shows its
// id) and names each by its guide id, whatever its number.
TEST(RenderGuidePlaylist, NamesTheGuideNumbersTheChannelsAndLeavesOutEmptyAttributes) {
  std::vector<Channel> channels = {
      MakeChannel(1, "Cine \"clásico\"", "Películas", "/posters/ab.jpg"),
      MakeChannel(12, "Line\r\nBreak", "", ""),
      MakeChannel(3, "Kids & <Co>", "A \"B\"\nC", ""),
  };
  channels[0].Number = "10";
  channels[1].Number = "2.1";
  EXPECT_EQ(renderGuidePlaylist(channels, "http://tv.local:2477"),
            "#EXTM3U url-tvg=\"http://tv.local:2477/epg.xml\" x-tvg-url=\"http://tv.local:2477/epg.xml\"\n"
            "#EXTINF:-1 tvg-id=\"12.tivel\" tvg-chno=\"2.1\" tvg-name=\"LineBreak\",LineBreak\n"
            "http://tv.local:2477/streams/12/index.m3u8\n"
            "#EXTINF:-1 tvg-id=\"3.tivel\" tvg-chno=\"3\" tvg-name=\"Kids & <Co>\" group-title=\"A 'B'C\",Kids & <Co>\n"
            "http://tv.local:2477/streams/3/index.m3u8\n"
            "#EXTINF:-1 tvg-id=\"1.tivel\" tvg-chno=\"10\" tvg-name=\"Cine 'clásico'\" "
            "tvg-logo=\"http://tv.local:2477/posters/ab.jpg\" group-title=\"Películas\",Cine 'clásico'\n"
            "http://tv.local:2477/streams/1/index.m3u8\n");
  // The plain form keeps its order and its ids, numbers or not.
  EXPECT_EQ(renderPlaylist(channels, "http://x").substr(0, 41), "#EXTM3U\n#EXTINF:-1 tvg-id=\"1\" tvg-logo=\"h");
  // A quote in the address (a Host header) cannot end the header's attribute.
  EXPECT_EQ(renderGuidePlaylist({}, "http://a\"b"), "#EXTM3U url-tvg=\"http://a'b/epg.xml\" x-tvg-url=\"http://a'b/epg.xml\"\n");
}

}  // namespace
}  // namespace tivel
