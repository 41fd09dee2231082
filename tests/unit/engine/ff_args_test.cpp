#include "engine/ff_args.hpp"

#include <gtest/gtest.h>

namespace tivel {
namespace {

const std::vector<std::string> kCopy = {
    "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-protocol_whitelist", "file,pipe", "-i",
    "/media/a b.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k", "-ac", "2",
    "-progress", "pipe:1", "-stats_period", "2", "-f", "hls", "-hls_time", "4", "-hls_list_size", "8",
    "-hls_delete_threshold", "2", "-hls_start_number_source", "epoch_us", "-hls_flags",
    "delete_segments+append_list+discont_start+omit_endlist+temp_file", "-hls_segment_filename",
    "/data/streams/7/segment-%d.ts", "/data/streams/7/index.m3u8"};

const std::vector<std::string> kTranscode = {
    "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-protocol_whitelist", "file,pipe", "-i",
    "/media/a b.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast", "-threads", "2",
    "-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-force_key_frames",
    "expr:gte(t,n_forced*4)", "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-progress", "pipe:1", "-stats_period", "2",
    "-f", "hls", "-hls_time", "4", "-hls_list_size", "8", "-hls_delete_threshold", "2", "-hls_start_number_source",
    "epoch_us", "-hls_flags", "delete_segments+append_list+discont_start+omit_endlist+temp_file",
    "-hls_segment_filename", "/data/streams/7/segment-%d.ts", "/data/streams/7/index.m3u8"};

TEST(FfArgs, OnlyExactTranscodeSelectsReencoding) {
  struct Case {
    const char* mode;
    bool transcode;
  };
  static constexpr Case kCases[] = {
      {"transcode", true}, {"copy", false}, {"", false}, {"Transcode", false}, {"TRANSCODE", false}, {"transcode ", false},
  };
  for (const auto& c : kCases) {
    const auto args = ffArgs("/media/a b.mkv", c.mode, "/data/streams/7");
    EXPECT_EQ(args, c.transcode ? kTranscode : kCopy) << "mode '" << c.mode << "'";
  }
  EXPECT_EQ(kCopy.size(), 40u);
  EXPECT_EQ(kTranscode.size(), 50u);
}

TEST(FfArgs, InputPassesUnchangedAndOutputPathsAreClean) {
  for (const std::string input : {"/m/it's \"quoted\" $HOME.mp4", "/m/Niño – canción ✓.mkv", "/m/ leading space"}) {
    for (const std::string mode : {"copy", "transcode"}) {
      const auto args = ffArgs(input, mode, "/data//streams/./12/");
      EXPECT_EQ(args[8], input);
      EXPECT_EQ(args.back(), "/data/streams/12/index.m3u8");
      EXPECT_EQ(args[args.size() - 2], "/data/streams/12/segment-%d.ts");
    }
  }
}

}  // namespace
}  // namespace tivel
