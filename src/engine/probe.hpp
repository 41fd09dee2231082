#pragma once
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/ff_args.hpp"
#include "store/records.hpp"
#include "util/error.hpp"

namespace tivel {

// Measures the duration of the media file `path` in seconds with the prober
// at `probePath`. The prober is killed when `stop` is requested or after
// `limit` (the errors then end in "context canceled" or "context deadline
// exceeded"). Errors: the prober's failure with the tail of its standard
// error ("<probePath>: <reason>" when it could not be started at all, and
// "hilo: <reason>" when the host refused a thread), a JSON parse error, or
// "duración inválida" (also for a duration that is not a number above 0
// and up to kMaxMediaSeconds). Blocks the calling thread; any thread.
Result<double> Probe(std::stop_token stop, const std::string& path, const std::string& probePath = kProbePath,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// What the media file `path` holds (see MediaStreams): the first moving
// video stream's codec, pixel format, bit rate, size, pixel shape, fields,
// turn and rate; every sound track with its language, title and whether it
// is a commentary or description; every subtitle track; an attached
// picture. Same bounds and error texts as Probe; a file with neither a
// picture nor sound gives "sin pistas de vídeo ni de sonido".
// Whether a sound track's title names it a commentary or an audio
// description ("Comentarios del director", "Audio Description"), for files
// that do not flag it.
bool AsideByTitle(std::string_view title);

Result<MediaStreams> ProbeStreams(std::stop_token stop, const std::string& path,
                                  const std::string& probePath = kProbePath,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// The times, in seconds on the file's own clock (see MediaStreams::startTime),
// of the key frames of the first video stream between `from` and `to`,
// in order; only the packets of that span are read. Same bounds and errors
// as Probe; empty when the span holds none.
Result<std::vector<double>> KeyFrames(std::stop_token stop, const std::string& path, double from, double to,
                                      const std::string& probePath = kProbePath,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tivel
