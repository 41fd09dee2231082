#pragma once
// Which files count as videos (or sound) and the order in which paths are listed.
#include <string>
#include <string_view>

namespace tivel {

// True when the extension of the final path element (from its last "." to
// the end), lower-cased, is one of .mkv .m4v .avi .mp4 .mov .webm .ts.
// Pure; any thread.
bool isVideo(std::string_view path);
// The same for files with only sound, which a channel plays as a still
// picture: .mp3 .flac .m4a .ogg .opus .wav .aac.
bool isAudio(std::string_view path);
// What a folder's files are made of: isVideo or isAudio.
bool isMedia(std::string_view path);

// Natural, case-insensitive order: texts compare by their Unicode lower-case
// forms, runs of ASCII digits compare as numbers of any length (no integer
// conversion), and texts equal under that rule fall back to plain byte order
// so the order is total. Pure; any thread.
bool naturalLess(std::string_view a, std::string_view b);

// Full Unicode lower-casing, one code point at a time; bytes that are not
// valid UTF-8 are kept as they are.
std::string LowerUnicode(std::string_view s);
// Unicode case folding, one code point at a time (for case-insensitive
// comparison of file names); invalid bytes are kept as they are.
std::string FoldCase(std::string_view s);

// The natural comparison of two already lower-cased texts (steps before the
// byte tie-break): negative, zero or positive. Lets a sort lower-case each
// key once instead of once per comparison.
int NaturalCompareLowered(std::string_view a, std::string_view b);

}  // namespace tivel
