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

TEST(RenderPlaylist, NoChannelsIsTheHeaderAlone) { EXPECT_EQ(renderPlaylist({}, "http://x"), "#EXTM3U\n"); }

}  // namespace
}  // namespace tivel
