// Live-TV integration for the apps people watch with: a continuous MPEG-TS
// stream per channel, the programme guide in XMLTV, and the documents of a
// network tuner that media servers add by its address. Everything here is
// public while M3U publication is on, like the playlists, and a plain 404
// while it is off.
#include <algorithm>
#include <memory>
#include <mutex>

#include "http/api.hpp"
#include "http/live_feed.hpp"
#include "http/tuner.hpp"
#include "http/xmltv.hpp"
#include "store/store.hpp"

namespace tivel::http {

namespace {

using namespace std::chrono_literals;

// The guide covers at least this much ahead.
constexpr std::chrono::hours kGuideHorizon{24};

// What the routes share: the feeds of the continuous streams and the
// tuner's id, read once.
struct LiveTV {
  explicit LiveTV(Server& s)
      : feeds(s.store.Data(), LiveFeeds::Hooks{
                                  .running = [&s](std::int64_t id) { return s.manager.Running(id); },
                                  .published = [&s] { return s.store.GetSettings().M3UEnabled; },
                                  .note = [&s](std::int64_t id,
                                               const std::string& message) { s.store.Event(id, EventKind::LiveSpace, message); },
                              }) {}
  LiveFeeds feeds;
  std::mutex idMu;  // guards deviceId
  std::string deviceId;
};

bool published(Server& s, Response& res) {
  if (s.store.GetSettings().M3UEnabled) return true;
  notFound(res);
  return false;
}

// The framing of an endless answer without a body: a HEAD request is told
// what its GET would get.
class NoBody final : public BodySource {
 public:
  Piece Next(std::function<void()>) override { return {Piece::Kind::End}; }
};

// GET /streams/{id}/live.ts
void liveStream(Server& s, LiveTV& tv, const Request& req, Response& res) {
  const std::int64_t id = idOf(req);
  if (id <= 0) {
    notFound(res);
    return;
  }
  if (!published(s, res)) return;
  // Only a running channel has a live stream, whatever files its directory
  // still holds; one that is starting gets the answer at once and its first
  // segment when the encoder has written it.
  if (!s.store.ChannelExists(id) || !s.manager.Running(id)) {
    notFound(res);
    return;
  }
  res.Set("Content-Type", "video/mp2t");
  res.Set("Cache-Control", "no-store");
  if (req.IsHead())
    res.SetSource(std::make_unique<NoBody>());
  else
    res.SetSource(tv.feeds.Open(id));
}

// The guide's and the tuner's view of every channel.
Result<std::vector<Channel>> allChannels(Server& s, Response& res) {
  auto channels = s.store.Channels();
  if (!channels) fail(res, 500, channels.error().message);
  return channels;
}

// GET /epg.xml
void guide(Server& s, const Request& req, Response& res) {
  if (!published(s, res)) return;
  auto channels = allChannels(s, res);
  if (!channels) return;
  const std::string b = base(s, req);
  const TimePoint now = Clock::now();
  std::vector<GuideChannel> listed;
  std::vector<Programme> programmes;
  for (auto& c : *channels) {
    GuideChannel g;
    g.id = c.ID;
    g.name = c.Name;
    g.category = c.Category;
    g.icon = c.Poster.empty() ? std::string() : b + c.Poster;
    g.running = s.manager.Running(c.ID);
    if (g.running) {
      const Runtime rt = s.manager.Snapshot(c.ID);
      g.current = rt.Current;
      g.progress = rt.Progress;
      if (c.Playout == "clock") g.anchor = s.store.Anchor(c.ID);
    }
    g.videos = std::move(c.Videos);
    auto p = ProjectProgrammes(g, now, kGuideHorizon);
    programmes.insert(programmes.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    g.videos.clear();
    listed.push_back(std::move(g));
  }
  res.Set("Content-Type", "application/xml");
  res.Set("Cache-Control", "no-store");
  res.Write(WriteXmltv(listed, programmes));
}

// The tuner's description for this request's base URL; false after an
// error answer.
bool tunerInfo(Server& s, LiveTV& tv, const Request& req, Response& res, std::size_t channels, TunerInfo& out) {
  {
    std::lock_guard lock(tv.idMu);
    if (tv.deviceId.empty()) {
      auto id = LoadDeviceID(s.store.Data());
      if (!id) {
        fail(res, 500, id.error().message);
        return false;
      }
      tv.deviceId = *id;
    }
    out.deviceId = tv.deviceId;
  }
  out.baseURL = base(s, req);
  out.tunerCount = AdvertisedTuners(s.store.GetSettings().TunerCount, static_cast<std::int64_t>(channels));
  return true;
}

std::vector<LineupEntry> lineupOf(const std::vector<Channel>& channels, const std::string& b) {
  std::vector<LineupEntry> out;
  for (const auto& c : channels) out.push_back({c.ID, c.Name, b + "/streams/" + std::to_string(c.ID) + "/live.ts"});
  return out;
}

void xmlOut(Response& res, const std::string& text) {
  res.Set("Content-Type", "application/xml");
  res.Set("Cache-Control", "no-store");
  res.Write(text);
}

}  // namespace

void RegisterLiveTVRoutes(Server& s, Routes& routes) {
  auto tv = std::make_shared<LiveTV>(s);
  routes.outer.Handle("GET /streams/{id}/live.ts",
                      [&s, tv](const Request& req, Response& res) { liveStream(s, *tv, req, res); });
  routes.outer.Handle("GET /epg.xml", [&s](const Request& req, Response& res) { guide(s, req, res); });

  routes.outer.Handle("GET /discover.json", [&s, tv](const Request& req, Response& res) {
    if (!published(s, res)) return;
    auto channels = allChannels(s, res);
    TunerInfo info;
    if (!channels || !tunerInfo(s, *tv, req, res, channels->size(), info)) return;
    res.Set("Cache-Control", "no-store");
    jsonOut(res, DiscoverDocument(info));
  });
  routes.outer.Handle("GET /device.xml", [&s, tv](const Request& req, Response& res) {
    if (!published(s, res)) return;
    auto channels = allChannels(s, res);
    TunerInfo info;
    if (!channels || !tunerInfo(s, *tv, req, res, channels->size(), info)) return;
    xmlOut(res, DeviceXml(info));
  });
  routes.outer.Handle("GET /lineup_status.json", [&s](const Request&, Response& res) {
    if (!published(s, res)) return;
    res.Set("Cache-Control", "no-store");
    jsonOut(res, LineupStatusDocument());
  });
  routes.outer.Handle("GET /lineup.json", [&s](const Request& req, Response& res) {
    if (!published(s, res)) return;
    auto channels = allChannels(s, res);
    if (!channels) return;
    res.Set("Cache-Control", "no-store");
    jsonOut(res, LineupDocument(lineupOf(*channels, base(s, req))));
  });
  routes.outer.Handle("GET /lineup.xml", [&s](const Request& req, Response& res) {
    if (!published(s, res)) return;
    auto channels = allChannels(s, res);
    if (!channels) return;
    xmlOut(res, LineupXml(lineupOf(*channels, base(s, req))));
  });
}

}  // namespace tivel::http
