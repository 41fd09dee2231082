#pragma once
#include <string>
#include <vector>

namespace tivel {

// Where the private encoder and prober are installed.
inline constexpr const char* kEncoderPath = "/opt/tivel-247/bin/ffmpeg";
inline constexpr const char* kProbePath = "/opt/tivel-247/bin/ffprobe";

// `dir` and `name` joined by one "/" and cleaned (no doubled separators, no
// "." elements): the one way every user builds paths inside a stream
// directory, since the ownership scan compares them byte for byte.
std::string JoinPath(const std::string& dir, const std::string& name);

// The encoder's argument vector (without the program name) that plays
// `input` in real time and appends it to the rolling HLS output in `dir`.
// Exactly "transcode" selects H.264 re-encoding (50 arguments); every other
// mode copies the video (40 arguments). The last argument is always
// `dir` + "/index.m3u8": the ownership scan recognises encoders by it.
std::vector<std::string> ffArgs(const std::string& input, const std::string& mode, const std::string& dir);

}  // namespace tivel
