/*
 * Hands text and joins to DropJoinTags and returns its result unchanged.
 */
#include "engine/served_playlist.hpp"

#include "engine/joins.hpp"

namespace tivel {

std::string ServedPlaylist(std::string_view written, const std::set<std::uint64_t>& joins) {
  return DropJoinTags(written, joins);
}

}  // namespace tivel
