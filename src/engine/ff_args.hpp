#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tivel {

// How many segments the encoder keeps in the playlist (-hls_list_size).
inline constexpr std::size_t kListedSegments = 8;

// Where the private encoder and prober are installed.
inline constexpr const char* kEncoderPath = "/opt/tivel-247/bin/ffmpeg";
inline constexpr const char* kProbePath = "/opt/tivel-247/bin/ffprobe";

// What of the stream an encoder writes a player takes in once and does not
// follow when it changes within a stream: the sound's sample rate (hls.js
// configures its sound from the first ADTS header it meets and keeps that;
// the sound is always stereo AAC-LC). The video is always H.264, and its
// size, profile, level and frame rate come with the parameter sets before
// every key frame, which ffmpeg, mpv, VLC, GStreamer and hls.js all follow
// within a stream (hls.js starts a new initialisation segment at a new
// size). Marking such a change with a discontinuity anyway made VLC empty
// its buffer and fill it again, a freeze of five seconds and more at every
// file change. Two runs of equal shape join into one stream.
struct StreamShape {
  int audioRate = 0;
  bool operator==(const StreamShape&) const = default;
};

// How one encoder process joins the channel's stream.
struct EncodePlan {
  // The stream directory already holds a playlist: append to it and let the
  // segment numbers continue from its last entry, so that every segment a
  // player has seen keeps its media sequence number. A fresh playlist starts
  // its numbers at the current time in microseconds instead, so they never
  // repeat within a channel across stops.
  bool continueList = false;
  // The file has no audio stream: a silent stereo track is added, so that
  // every segment of the channel carries exactly one audio stream.
  bool silentAudio = false;
  // Pace of reading the file relative to real time (1: real time). Slightly
  // above 1 makes up for the time a file change costs (the next encoder
  // starting), so that the stream keeps up with the wall clock.
  double readRate = 1.0;
  // The file's first audio stream is already what every segment carries
  // (stereo AAC-LC at 44.1 or 48 kHz, see AudioObstacle): it is copied, as
  // encoding it is nearly all a copy-mode encoder's work. Ignored with
  // silentAudio (generated silence is encoded).
  bool copyAudio = false;
  // The ceiling of a transcoded video in bits per second, so that it does
  // not come out larger than its source (0: none, the encoder's quality
  // target alone decides).
  std::int64_t maxVideoRate = 0;
  // Seconds added to every timestamp the encoder writes (-output_ts_offset),
  // so that a run continuing the playlist goes on from the clock where the
  // previous one ended (see stream_clock.hpp). 0 adds no argument.
  double clockOffset = 0;
  // Seconds into the file where playing begins (-ss before the input; a
  // copied video starts at the key frame before it). 0 adds no argument.
  double seek = 0;
  // A burst: the encoder reads as fast as it can, unpaced, so that a new
  // playlist lists whole segments at once instead of one per segment's
  // length in real time, and a paced run continues it. `burst`: the
  // seconds of media it writes before it ends (-t, exact when the video is
  // encoded). `burstSegments`: copied video can be cut only at its own key
  // frames, so its burst runs unbounded and is ended once it has listed
  // that many segments. Both 0: paced.
  double burst = 0;
  std::size_t burstSegments = 0;
  bool Bursts() const { return burst > 0 || burstSegments > 0; }
  // What the encoder writes (see OutputShape); nullopt when the prober
  // could not read the file. Not an argument: it tells whether players
  // must be told of a change.
  std::optional<StreamShape> shape;
};

// The encoder's argument vector (without the program name) that plays
// `input` in real time and appends it to the rolling HLS output in `dir`.
// Exactly "transcode" selects H.264 re-encoding (54 arguments, 59 with a
// silent track, 4 more with a rate ceiling); every other mode copies the
// video (44, or 49). Each run's first transport packets carry the
// discontinuity indicator: its continuity counters start anew. Copied audio takes 6 arguments fewer; a clock offset
// adds 2, just before the muxer's options; a seek adds 2 before the input.
// A burst drops the pacing (-re and any -readrate); a bounded one adds 2
// (-t) after the codecs.
// The last argument is always StreamPath(dir, kPlaylistName): the ownership
// scan recognises encoders by it.
std::vector<std::string> ffArgs(const std::string& input, const std::string& mode, const std::string& dir,
                                const EncodePlan& plan = {});

// The reading pace that makes up for `changeCost` seconds lost at the change
// to a file of `duration` seconds: the file is read that much faster than
// real time, so that over a day of file changes the stream does not fall
// behind the wall clock (and players do not run dry). At most 1.25; 1 for a
// file of unknown duration or one shorter than four times the cost.
double CatchUpRate(double changeCost, double duration);

// What the prober tells about a file's streams.
struct MediaStreams {
  std::string videoCodec;  // of the first video stream; empty without one
  std::string pixFmt;      // of the first video stream
  bool hasAudio = false;
  // Of the first audio stream (the one the encoder maps); empty or 0 when
  // unknown.
  std::string audioCodec;
  std::string audioProfile;  // as the prober names it: "LC", "HE-AAC", ...
  int audioSampleRate = 0;
  int audioChannels = 0;
  // Bits per second of the first video stream: its own rate, else the
  // file's less its audio streams' known rates; 0 when unknown.
  std::int64_t videoBitRate = 0;
  // Where the file's timestamps begin, in seconds (a recording's transport
  // stream seldom starts at 0): what the encoder adds to a seek.
  double startTime = 0;
};

// The shape of what ffArgs(input, mode, dir, plan) writes for a file of
// `streams`, whichever the mode.
StreamShape OutputShape(const MediaStreams& streams, const EncodePlan& plan);

// Why a copy-mode channel must transcode this file instead (players joined on
// the channel's H.264 cannot decode another codec or a pixel format browsers
// do not play), or nullopt when copying is safe.
std::optional<std::string> CopyObstacle(const MediaStreams& streams);

// The longest segment the encoder can cut from copied video whose key frames
// (in order, on the file's clock) are `keyFrames`: it cuts at the first key
// frame at least a segment's length (4 s) after the segment's start.
double LongestCut(std::span<const double> keyFrames);

// Why a copy-mode channel must transcode this file's video although it could
// copy it: copied, its key frames are too far apart for 4-s segments (a
// segment whose duration rounds above the playlist's target of 4 s, which a
// live playlist may not change; VLC stalls on longer ones). A short Spanish
// reason such as "fotogramas clave cada 10 s"; nullopt when copying keeps to
// the target.
std::optional<std::string> CutObstacle(std::span<const double> keyFrames);

// Why a copy-mode channel encodes this file's first audio stream instead of
// copying it: only what the encoder would have made of it anyway, stereo
// AAC-LC at 44.1 or 48 kHz, is copied. A short Spanish reason such as "mp3",
// "6 canales" or "32 kHz"; nullopt when it is copied, and for a file without
// audio (it gets a silent track).
std::optional<std::string> AudioObstacle(const MediaStreams& streams);

}  // namespace tivel
