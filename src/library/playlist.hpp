#pragma once
// The M3U text that IPTV players read to find the channels' HLS streams.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace tivel {

// Renders "#EXTM3U" and, per channel in the given order, an "#EXTINF:-1"
// line (tvg-id, tvg-logo, group-title, then the name) and the stream URL
// base + "/streams/<id>/index.m3u8". Lines end with a line feed. The logo
// (base + poster, empty without poster), the category and the name have
// double quotes turned into single quotes and line breaks removed, so every
// channel takes exactly two lines. Pure; any thread.
std::string renderPlaylist(const std::vector<Channel>& channels, std::string_view base);

// The channel's id in the programme guide and in every list that pairs with
// it ("7.tivel"): XMLTV wants an id shaped like a domain name, and one made
// of the channel id stays the same when the channel is renamed or
// renumbered.
std::string GuideChannelId(std::int64_t channelId);
// The number clients show for the channel: its own, or its id when the
// record has none (one made before it was saved).
std::string ShownNumber(const Channel& c);

// The same playlist in the form IPTV apps pair with the programme guide by
// themselves: the header names the guide (base + "/epg.xml") as both
// url-tvg and x-tvg-url, and each "#EXTINF:-1" line carries tvg-id (the
// guide's channel id), tvg-chno (the channel's number, which is also its
// guide number) and tvg-name, then tvg-logo and group-title only when they
// are not empty. Channels go in the order of their numbers. Texts are
// cleaned as above. With `mediaRoot`, a folder channel without a poster
// shows its folder's artwork (ChannelLogo; this looks at the file system).
// Any thread.
std::string renderGuidePlaylist(const std::vector<Channel>& channels, std::string_view base,
                                const std::string& mediaRoot = {});

}  // namespace tivel
