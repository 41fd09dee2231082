#pragma once
// What is known of one media file, gathered from what lies beside it: its
// own sidecar (<name>.nfo), its show's (tvshow.nfo in the file's folder or,
// for a season folder, the one above), the names of the file and folders,
// and the artwork found next to it or its show. Sidecars come first, names
// fill what they leave out.
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace tivel {

// What identifies the current versions of the file `path` and of every
// sidecar and image that may describe it: a text that changes when one of
// them is added, removed, rewritten or touched. Costs a few stat calls. Any
// thread.
std::string MediaStamp(const std::string& path);

struct MediaRead {
  MediaInfo info;                     // Path, Size, Mtime and Sidecars (MediaStamp) set; Duration 0
  std::vector<std::string> problems;  // sidecars refused, each "<path>: <why>", in Spanish
};

// Reads what describes `path` (absolute, inside `mediaRoot`). A sidecar that
// cannot be read is left out and named in `problems`; never fails. Artwork:
// "<name>-thumb.jpg", then "poster.jpg" and "folder.jpg" beside the file,
// then those of its show's folder. Nothing outside `mediaRoot` is read. Any
// thread.
MediaRead ReadMediaInfo(const std::string& mediaRoot, const std::string& path);

// The image of a folder that stands for it ("poster.jpg", then
// "folder.jpg"); empty when it has none. For the poster of a channel made
// from the folder.
std::string FolderArtwork(const std::string& folder);

// How the editor names a playlist entry: "S01E02 · <episode title>" (the
// show when the title is unknown; "S01E02-E03" for several), "<film>
// (1999)", or the show alone.
std::string EntryLabel(const MediaInfo& m);

// Whether a file's name is one that ReadMediaInfo and FolderArtwork take as
// artwork ("poster.jpg", "folder.jpg", "<name>-thumb.jpg"): the public
// artwork route serves those and nothing else.
bool IsArtworkName(std::string_view name);
// The address path of the artwork at `path` (absolute, inside `mediaRoot`)
// on the public artwork route: "/artwork?path=" and the path relative to the
// media root, percent-encoded. Empty when `path` is empty or not inside the
// root.
std::string ArtworkAddress(const std::string& mediaRoot, const std::string& path);

// The absolute address of a channel's logo: its poster, or for a channel
// that follows folders and has none, its first folder's artwork (empty
// `mediaRoot`: the poster alone); empty when there is neither.
std::string ChannelLogo(const Channel& c, std::string_view base, const std::string& mediaRoot);

}  // namespace tivel
