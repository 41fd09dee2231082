// Live-TV integration for the apps people watch with: a continuous MPEG-TS
// stream per channel, the programme guide in XMLTV, and the documents of a
// network tuner that media servers add by its address. Everything here is
// public while M3U publication is on, like the playlists, and a plain 404
// while it is off.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "engine/channel_status.hpp"
#include "library/media_info.hpp"
#include "library/playlist.hpp"
#include "http/files.hpp"
#include "livetv/live_feed.hpp"
#include "livetv/tuner.hpp"
#include "livetv/xmltv.hpp"
#include "store/store.hpp"
#include "util/counters.hpp"
#include "util/log.hpp"

namespace tivel::http {

namespace {

using namespace std::chrono_literals;

// The guide covers at least this much ahead.
constexpr std::chrono::hours kGuideHorizon{24};
// A guide is built again at the latest after this long, as soon as the
// first programme of any channel has ended, and when the database has
// changed since it was built, though not sooner than kGuideMinAge after
// the last build: channels that change files all the time do not make
// it be built for every reader.
constexpr std::chrono::minutes kGuideMaxAge{5};
constexpr std::chrono::seconds kGuideMinAge{2};
// Guides kept at once: one per base URL its readers asked by (the Host
// header while no public_url is set), the least recently built going
// first.
constexpr std::size_t kGuideCopies = 4;

// The guide as last built for each base URL: one copy that every reader
// of it sends, whatever their number (Response::Share).
struct GuideCache {
  struct Copy {
    std::string base;
    std::shared_ptr<const std::string> document;
    std::int64_t writes = 0;  // Store::Writes when it was built
    TimePoint built{};
    TimePoint until{};  // when its first programme of some channel ends
  };
  std::mutex mu;       // guards copies
  std::mutex building;  // one build at a time; taken before mu
  std::vector<Copy> copies;
};

// What the routes share: the feeds of the continuous streams, the guide
// and the tuner's id, read once.
struct LiveTV {
  explicit LiveTV(Server& s)
      : feeds(s.store.Data(), LiveFeeds::Hooks{
                                  .running = [&s](std::int64_t id) { return s.manager.Running(id); },
                                  .watched = [&s](std::int64_t id) { (void)s.manager.Watched(id); },
                                  .published = [&s] { return s.store.GetSettings().M3UEnabled; },
                                  .note = [&s](std::int64_t id,
                                               const std::string& message) { s.store.Event(id, EventKind::LiveSpace, message); },
                                  .fault = [](const std::string& why) { LogLine(why); },
                              }) {}
  LiveFeeds feeds;
  GuideCache guide;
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
  // A sleeping on-demand channel wakes for the reader, who gets the answer
  // at once and the first segment when the encoder has written it.
  (void)s.manager.Watched(id);
  // Only a running channel has a live stream, whatever files its directory
  // still holds; one that is starting gets the answer at once and its first
  // segment when the encoder has written it.
  if (!s.store.ChannelExists(id) || !s.manager.Running(id)) {
    notFound(res);
    return;
  }
  if (req.IsHead()) {
    res.SetSource(std::make_unique<NoBody>());
  } else if (auto source = tv.feeds.Open(id)) {
    res.SetSource(std::move(source));
  } else {
    res.Set("Retry-After", "5");
    fail(res, 503, "Flujo no disponible; reintente");
    return;
  }
  res.Set("Content-Type", "video/mp2t");
  res.Set("Cache-Control", "no-store");
}

// The guide's and the tuner's view of every channel.
Result<std::vector<ChannelStatus>> allChannels(Server& s, Response& res, StatusDetail detail = StatusDetail::Stored) {
  auto list = ReadChannelStatus(s.store, s.manager, detail, Clock::now());
  if (!list) {
    fail(res, list.error());
    return std::unexpected(list.error());
  }
  return std::move(list->channels);
}

// The whole guide for base URL `b` as of `now`, and when the first of its
// channels' current programmes ends; nothing after an error answer.
std::optional<std::pair<std::string, TimePoint>> buildGuide(Server& s, const std::string& b, TimePoint now,
                                                            Response& res) {
  auto channels = allChannels(s, res, StatusDetail::Playing);
  if (!channels) return std::nullopt;
  TimePoint until = now + kGuideMaxAge;
  std::vector<GuideChannel> listed;
  std::vector<Programme> programmes;
  for (auto& st : *channels) {
    Channel& c = st.channel;
    GuideChannel g;
    g.id = c.ID;
    g.number = ShownNumber(c);
    g.name = c.Name;
    g.category = c.Category;
    g.icon = ChannelLogo(c, b, s.config.MediaRoot);
    g.running = st.running;
    if (g.running) {
      g.current = st.runtime.Current;
      g.progress = st.runtime.Progress;
      if (FollowsClock(c.Playout)) g.anchor = s.store.Anchor(c.ID);
    }
    if (g.running) {
      // What is known of the files; their artwork as public addresses.
      std::vector<std::string> paths;
      for (const auto& v : c.Videos) paths.push_back(v.Path);
      if (auto media = s.store.MediaOf(paths)) {
        for (auto& [path, m] : *media) {
          const std::string address = ArtworkAddress(s.config.MediaRoot, m.Artwork);
          m.Artwork = address.empty() ? std::string() : b + address;
          g.media.emplace(path, std::move(m));
        }
      }
    }
    g.videos = std::move(c.Videos);
    auto p = ProjectProgrammes(g, now, kGuideHorizon);
    if (!p.empty()) until = std::min(until, p.front().stop);
    programmes.insert(programmes.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    g.videos.clear();
    listed.push_back(std::move(g));
  }
  // The guide lists its channels as the tuner and the playlists do: by number.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const GuideChannel& x, const GuideChannel& y) { return NumberLess(x.number, y.number); });
  return std::pair{WriteXmltv(listed, programmes), until};
}

// GET /epg.xml
void guide(Server& s, GuideCache& cache, const Request& req, Response& res) {
  if (!published(s, res)) return;
  const std::string b = base(s, req);
  auto current = [&](TimePoint now, std::int64_t writes) -> std::shared_ptr<const std::string> {
    std::lock_guard lock(cache.mu);
    for (const auto& c : cache.copies)
      if (c.base == b && now < c.until && (c.writes == writes || now - c.built < kGuideMinAge)) return c.document;
    return nullptr;
  };
  auto document = current(Clock::now(), s.store.Writes());
  if (!document) {
    // Readers that come while it is built wait for that one build.
    std::lock_guard building(cache.building);
    const std::int64_t writes = s.store.Writes();
    const TimePoint now = Clock::now();
    document = current(now, writes);
    if (!document) {
      auto built = buildGuide(s, b, now, res);
      if (!built) return;
      Counters().CountGuideBuilt();
      document = std::make_shared<const std::string>(std::move(built->first));
      std::lock_guard lock(cache.mu);
      std::erase_if(cache.copies, [&](const GuideCache::Copy& c) { return c.base == b; });
      if (cache.copies.size() >= kGuideCopies) cache.copies.erase(cache.copies.begin());
      cache.copies.push_back({b, document, writes, now, built->second});
    }
  }
  res.Set("Content-Type", "application/xml");
  res.Set("Cache-Control", "no-store");
  res.Share(std::move(document));
}

// The tuner's description for this request's base URL; false after an
// error answer.
bool tunerInfo(Server& s, LiveTV& tv, const Request& req, Response& res, std::size_t channels, TunerInfo& out) {
  {
    std::lock_guard lock(tv.idMu);
    if (tv.deviceId.empty()) {
      auto id = LoadDeviceID(s.store.Data());
      if (!id) {
        fail(res, id.error());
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

std::vector<LineupEntry> lineupOf(const std::vector<ChannelStatus>& channels, const std::string& b) {
  std::vector<LineupEntry> out;
  for (const auto& st : channels) {
    const Channel& c = st.channel;
    out.push_back({c.ID, ShownNumber(c), c.Name, b + "/streams/" + std::to_string(c.ID) + "/live.ts"});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LineupEntry& x, const LineupEntry& y) { return NumberLess(x.number, y.number); });
  return out;
}

void xmlOut(Response& res, const std::string& text) {
  res.Set("Content-Type", "application/xml");
  res.Set("Cache-Control", "no-store");
  res.Write(text);
}

}  // namespace

// GET /artwork?path=<relative path>: an image that describes media files or
// folders, by the names artwork has, from inside the media root only.
void artwork(Server& s, const Request& req, Response& res) {
  const auto relative = req.Query("path");
  if (!relative || relative->empty() || relative->front() == '/') return notFound(res);
  auto safe = SafePath(s.config.MediaRoot, *relative);
  if (!safe) return notFound(res);
  const auto slash = safe->rfind('/');
  if (!IsArtworkName(std::string_view(*safe).substr(slash + 1))) return notFound(res);
  res.Set("Content-Type", "image/jpeg");
  serveFile(req, res, *safe);
}

void RegisterLiveTVRoutes(Server& s, Routes& routes) {
  routes.outer.Handle("GET /artwork", [&s](const Request& req, Response& res) {
    if (!published(s, res)) return;
    artwork(s, req, res);
  });
  auto tv = std::make_shared<LiveTV>(s);
  routes.outer.Handle("GET /streams/{id}/live.ts",
                      [&s, tv](const Request& req, Response& res) { liveStream(s, *tv, req, res); });
  routes.outer.Handle("GET /epg.xml", [&s, tv](const Request& req, Response& res) { guide(s, tv->guide, req, res); });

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
