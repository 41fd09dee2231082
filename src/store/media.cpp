// The media and loudness tables: what the sidecars and names of each media
// file say, its probed duration, and its measured loudness, kept once by path
// so that a rescan reads again only what changed and every channel that plays
// a file shows the same programme and plays it at the same level.
#include <string_view>

#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

constexpr std::string_view kColumns =
    "path,size,mtime,duration,sidecars,show,season,episode,episode_last,title,year,plot,genres,rating,artwork";

// Genres are stored one per line: a genre never holds a line break (the
// readers turn them into spaces).
std::string joinGenres(const std::vector<std::string>& genres) {
  std::string out;
  for (const auto& g : genres) {
    if (!out.empty()) out += '\n';
    out += g;
  }
  return out;
}

std::vector<std::string> splitGenres(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view one = text.substr(0, end);
    if (!one.empty()) out.emplace_back(one);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

MediaInfo readRow(const sqlite::Statement& st) {
  MediaInfo m;
  m.Path = st.Text(0);
  m.Size = st.Int64(1);
  m.Mtime = st.Double(2);
  const double duration = st.Double(3);
  m.Duration = duration > 0 && duration <= kMaxMediaSeconds ? duration : 0;
  m.Sidecars = st.Text(4);
  m.Show = st.Text(5);
  m.Season = st.Int(6);
  m.Episode = st.Int(7);
  m.EpisodeLast = st.Int(8);
  m.Title = st.Text(9);
  m.Year = st.Int(10);
  m.Plot = st.Text(11);
  m.Genres = splitGenres(st.Text(12));
  m.Rating = st.Text(13);
  m.Artwork = st.Text(14);
  return m;
}

}  // namespace

Result<std::optional<MediaInfo>> Store::Media(const std::string& path) {
  auto conn = Lock();
  auto st = conn->Prepare("SELECT " + std::string(kColumns) + " FROM media WHERE path=?");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, std::string_view(path));
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MediaInfo>();
  return std::optional<MediaInfo>(readRow(*st));
}

Result<std::map<std::string, MediaInfo>> Store::MediaUnder(const std::string& folder) {
  std::map<std::string, MediaInfo> out;
  std::string prefix = folder;
  if (!prefix.ends_with('/')) prefix += '/';
  // A range on the primary key rather than LIKE: paths may hold % and _.
  // '/' + 1 is '0', so [prefix, prefix with its last '/' as '0') holds
  // exactly the paths that start with the prefix.
  std::string end = prefix;
  end.back() = '0';
  auto conn = Lock();
  auto st = conn->Prepare("SELECT " + std::string(kColumns) + " FROM media WHERE path>=? AND path<?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(prefix, end);
  auto walked = st->ForEachRow([&] {
    MediaInfo m = readRow(*st);
    std::string key = m.Path;
    out.emplace(std::move(key), std::move(m));
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

Result<std::map<std::string, MediaInfo>> Store::MediaOf(const std::vector<std::string>& paths) {
  std::map<std::string, MediaInfo> out;
  auto conn = Lock();
  auto st = conn->Prepare("SELECT " + std::string(kColumns) + " FROM media WHERE path=?");
  if (!st) return std::unexpected(st.error());
  for (const auto& path : paths) {
    st->Bind(1, std::string_view(path));
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) out.emplace(path, readRow(*st));
    st->Reset();
  }
  return out;
}

Result<> Store::writeMedia(sqlite::Database& db, const std::vector<MediaInfo>& records) {
  if (records.empty()) return {};
  auto st = db.Prepare("INSERT OR REPLACE INTO media(" + std::string(kColumns) + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) return std::unexpected(st.error());
  for (const auto& m : records) {
    st->BindAll(m.Path, m.Size, m.Mtime, m.Duration, m.Sidecars, m.Show, static_cast<std::int64_t>(m.Season),
                static_cast<std::int64_t>(m.Episode), static_cast<std::int64_t>(m.EpisodeLast), m.Title,
                static_cast<std::int64_t>(m.Year), m.Plot, joinGenres(m.Genres), m.Rating, m.Artwork);
    if (auto r = st->Run(); !r) return r;
    st->Reset();
  }
  return {};
}

Result<> Store::SaveMedia(const std::vector<MediaInfo>& records) {
  auto conn = Lock();
  auto tx = sqlite::Transaction::Begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = writeMedia(*conn, records); !r) return r;
  return tx->Commit();
}

std::optional<double> Store::Loudness(const std::string& path, std::int64_t size, double mtime) {
  auto conn = Lock();
  auto st = conn->Prepare("SELECT lufs FROM loudness WHERE path=? AND size=? AND mtime=?");
  if (!st) return std::nullopt;
  st->BindAll(path, size, mtime);
  if (auto row = st->Step(); row && *row) return st->Double(0);
  return std::nullopt;
}

Result<> Store::SetLoudness(const std::string& path, std::int64_t size, double mtime, double lufs) {
  auto conn = Lock();
  return conn->Run("INSERT OR REPLACE INTO loudness(path,size,mtime,lufs) VALUES(?,?,?,?)", path, size, mtime, lufs);
}

}  // namespace tivel
