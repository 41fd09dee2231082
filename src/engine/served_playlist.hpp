#pragma once
// The playlist as players get it, made from what the stream directory holds.
//
// The encoder writes its playlist for itself; what players are served may
// differ from it (joins.hpp: runs that go on from the one before lose their
// discontinuity tag). Every such rewrite lives in ServedPlaylist, so that
// the HTTP route's copy in memory (playlist_cache.hpp) and any other reader
// that wants the players' view get the same bytes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tivel {

// `written`, the encoder's playlist, as players get it: without the
// discontinuity tags before the segments whose sequence numbers are in
// `joins`; every other byte as written. Pure: the same text and joins give
// the same bytes, on any thread.
std::string ServedPlaylist(std::string_view written, const std::set<std::uint64_t>& joins);

}  // namespace tivel
