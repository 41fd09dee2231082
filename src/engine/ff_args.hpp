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
  // The rest decides the picture and the sound (see engine/profile.hpp,
  // which fills them from the channel and the file); the defaults keep each
  // file's own picture and its first sound track.
  //
  // The frame every transcoded picture is fitted into (scaled with its
  // shape kept, to square pixels, and padded) and the constant rate it is
  // made at; 0: the file's own size and rate.
  int frameWidth = 0;
  int frameHeight = 0;
  int frameRate = 0;
  // The H.264 level the transcoded video keeps to ("3.1"); empty: the
  // encoder's own choice.
  std::string level;
  // The picture is interlaced: its fields are woven into whole frames
  // before anything else (transcoding only).
  bool deinterlace = false;
  // Which of the file's sound tracks plays (0:a:N).
  int audioTrack = 0;
  // The subtitle track (0:s:N) burned into the transcoded picture; -1 for
  // none. A track of drawn pictures is laid over the video, a text track
  // is rendered by the subtitles filter (which reads `input` again).
  int subtitleTrack = -1;
  bool subtitlePicture = false;
  // Decibels added to the sound, followed by a peak limiter so that a
  // raised quiet file does not clip; 0 adds nothing. The sound is then
  // encoded even where it could have been copied.
  double gainDb = 0;
  // A file with only sound is shown as a still picture at kStillRate:
  // its attached picture (stillCover, 0:v:N) fitted into the frame, else a
  // card with `stillTitle`. The frame is the profile's, 1280x720 without
  // one. -1 / empty: the file has a picture of its own.
  int stillCover = -1;
  std::string stillTitle;
  bool Still() const { return stillCover >= 0 || !stillTitle.empty(); }
  // An image (the channel's poster) laid on the top right corner of a
  // transcoded picture, logoHeight pixels high, read as one more input;
  // empty / 0 for none.
  std::string logoFile;
  int logoHeight = 0;
};

// Frames per second of the still picture that stands for a file with only
// sound: a player needs a picture to keep going, not a moving one.
inline constexpr int kStillRate = 5;
// The font of the card that names a file with only sound and no picture.
inline constexpr const char* kCardFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The encoder's argument vector (without the program name) that plays
// `input` in real time and appends it to the rolling HLS output in `dir`.
// Exactly "transcode" selects H.264 re-encoding (54 arguments, 59 with a
// silent track, 4 more with a rate ceiling, 4 more with a level); every
// other mode copies the video (44, or 49). The picture and sound fields of
// the plan change only the values of -vf and -map (a still picture or
// drawn subtitles use -filter_complex instead of -vf, and a still picture
// adds its generated background as a second input and -shortest), a logo
// adds its image as one more input (2 arguments, and -filter_complex), and
// a gain adds -af with 2 arguments. Each run's first transport packets carry the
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
  // The file has a moving picture. A picture attached to a sound file (cover
  // art) is no video: it is one frame, and encoded as a stream of its own
  // it fails or plays nothing.
  bool hasVideo = true;
  // Of the first video stream; 0 when unknown.
  int width = 0;
  int height = 0;
  // The pixels' own shape (sample aspect ratio), 1:1 when unknown.
  int sarNum = 1;
  int sarDen = 1;
  // As the prober names it: "progressive", "tt", "bb", "tb", "bt", or empty.
  std::string fieldOrder;
  // Degrees the picture is to be turned when shown (the display matrix),
  // 0 for none; one of 0, 90, 180, 270.
  int rotation = 0;
  // Average frames per second; 0 when unknown.
  double frameRate = 0;
  // The frames do not follow each other at one rate (a phone's recording):
  // its nominal rate differs from its average.
  bool variableRate = false;
  // Which of the file's video streams (0:v:N) is an attached picture; -1
  // when there is none.
  int coverArt = -1;
  // Every sound track, in the file's order (0:a:N is audio[N]).
  struct AudioTrack {
    std::string codec;
    std::string profile;
    int sampleRate = 0;
    int channels = 0;
    std::string language;  // as tagged, lower case; empty or "und" when unknown
    std::string title;
    bool isDefault = false;
    // A commentary, an audio description for the visually impaired, or a
    // track for the hearing impaired: never chosen while another exists.
    bool aside = false;
  };
  std::vector<AudioTrack> audio;
  // Every subtitle track, in the file's order (0:s:N is subtitles[N]).
  struct SubtitleTrack {
    std::string codec;
    std::string language;
    // Drawn pictures (DVD, Blu-ray, DVB) rather than text.
    bool picture = false;
    bool forced = false;
  };
  std::vector<SubtitleTrack> subtitles;

  // Whether the fields say the frames are interlaced.
  bool Interlaced() const;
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
// copy it: copied, its key frames are too far apart for the playlist's
// segments (a segment of kLongestCopiedCut seconds or more, whose duration
// would raise the playlist's target, which a live playlist may not change;
// VLC stalls on such segments). A short Spanish reason such as "fotogramas
// clave cada 10 s"; nullopt when copying keeps to the target.
inline constexpr double kLongestCopiedCut = 6.5;
std::optional<std::string> CutObstacle(std::span<const double> keyFrames);

// Why a copy-mode channel encodes this file's first audio stream instead of
// copying it: only what the encoder would have made of it anyway, stereo
// AAC-LC at 44.1 or 48 kHz, is copied. A short Spanish reason such as "mp3",
// "6 canales" or "32 kHz"; nullopt when it is copied, and for a file without
// audio (it gets a silent track).
std::optional<std::string> AudioObstacle(const MediaStreams& streams);

}  // namespace tivel
