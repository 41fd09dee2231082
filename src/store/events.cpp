// The events table: the activity log, its readers and its trimming.
#include <array>
#include <utility>

#include "store/store.hpp"
#include "util/counters.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

constexpr std::array<std::pair<EventKind, std::string_view>, 26> kKinds{{
    {EventKind::Start, "start"},
    {EventKind::Stop, "stop"},
    {EventKind::Error, "error"},
    {EventKind::FfmpegError, "ffmpeg_error"},
    {EventKind::WatchdogRestart, "watchdog_restart"},
    {EventKind::BadFile, "bad_file"},
    {EventKind::CircuitOpen, "circuit_open"},
    {EventKind::AllBad, "all_bad"},
    {EventKind::Transcode, "transcode"},
    {EventKind::EncoderLeftover, "encoder_leftover"},
    {EventKind::LiveSpace, "live_space"},
    {EventKind::Overload, "overload"},
    {EventKind::ChannelSave, "channel_save"},
    {EventKind::ChannelDelete, "channel_delete"},
    {EventKind::Bulk, "bulk"},
    {EventKind::Category, "category"},
    {EventKind::Settings, "settings"},
    {EventKind::Backup, "backup"},
    {EventKind::BackupError, "backup_error"},
    {EventKind::Import, "import"},
    {EventKind::EncoderBroken, "encoder_broken"},
    {EventKind::EncoderOk, "encoder_ok"},
    {EventKind::FileMissing, "file_missing"},
    {EventKind::FileBack, "file_back"},
    {EventKind::Retry, "retry"},
    {EventKind::Rescan, "rescan"},
}};

// Today's date in UTC as YYYY-MM-DD: event times are RFC 3339 UTC text, so
// every time of the day compares greater or equal to it.
std::string utcDay(TimePoint now) { return Rfc3339Utc(now).substr(0, 10); }

}  // namespace

// The text is a literal, so the view stays valid for the whole run.
std::string_view EventText(EventKind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "";
}

std::optional<EventKind> ParseEventKind(std::string_view text) {
  for (const auto& [k, t] : kKinds)
    if (t == text) return k;
  return std::nullopt;
}

void Store::Event(std::int64_t channelId, EventKind kind, std::string_view message) {
  Counters().CountEvent(EventText(kind));
  message = CutUtf8(message, kMaxEventMessage);
  const std::string at = Rfc3339Utc(Clock::now());
  auto conn = Lock();
  if (!conn->IsOpen()) return;
  (void)conn->Run("INSERT INTO events(at,channel_id,kind,message) VALUES(?,?,?,?)", at, channelId, EventText(kind),
                  message);
}

std::optional<StoredEvent> Store::LastEvent(std::int64_t channelId) {
  auto conn = Lock();
  // Ordered by id rather than time, because times hold whole seconds and several events can share
  // one.
  auto st = conn->Prepare("SELECT at,channel_id,kind,message FROM events WHERE channel_id=? ORDER BY id DESC LIMIT 1");
  if (!st) return std::nullopt;
  st->Bind(1, channelId);
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  return StoredEvent{st->Text(0), st->Int64(1), st->Text(2), st->Text(3)};
}

Result<std::vector<StoredEvent>> Store::RecentEvents(int limit, std::int64_t skip) {
  std::vector<StoredEvent> out;
  auto conn = Lock();
  // Each value is cut where the store cuts what it writes, in SQLite, so
  // that a row of any size (one restored, one written by hand) costs no
  // more than one the service wrote.
  // A few bytes past the bound come out of SQLite, so that the cut below
  // can fall between two characters.
  auto st = conn->Prepare(
      "SELECT substr(CAST(at AS BLOB),1,68),channel_id,substr(CAST(kind AS BLOB),1,68),"
      "substr(CAST(message AS BLOB),1,?) FROM events ORDER BY id DESC LIMIT ? OFFSET ?");
  if (!st) return std::unexpected(st.error());
  st->BindAll(static_cast<std::int64_t>(kMaxEventMessage + 4), limit, skip);
  const auto cut = [&](int col, std::size_t bound) { return std::string(CutUtf8(st->Blob(col), bound)); };
  auto walked = st->ForEachRow(
      [&] { out.push_back(StoredEvent{cut(0, 64), st->Int64(1), cut(2, 64), cut(3, kMaxEventMessage)}); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Channels without a restart today have no key in the map, so a lookup must allow for that.
Result<std::map<std::int64_t, std::int64_t>> Store::RestartsToday(TimePoint now) {
  std::map<std::int64_t, std::int64_t> out;
  auto conn = Lock();
  auto st = conn->Prepare("SELECT channel_id,count(*) FROM events WHERE kind=? AND at>=? GROUP BY channel_id");
  if (!st) return std::unexpected(st.error());
  // The bound is a bare date. A time of the same day starts with that date and goes on, so it
  // sorts after it, midnight included; times of the day before sort below.
  st->BindAll(EventText(EventKind::WatchdogRestart), utcDay(now));
  auto walked = st->ForEachRow([&] { out[st->Int64(0)] += st->Int64(1); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// The two figures are independent: when one query fails, its figure keeps its initial value and
// the other is still filled.
Store::Figures Store::DashboardFigures(TimePoint now) {
  Figures f;
  auto conn = Lock();
  if (auto n = conn->QueryInt("SELECT count(*) FROM events WHERE kind=? AND at>=?",
                              EventText(EventKind::WatchdogRestart), utcDay(now));
      n && *n)
    f.restartsToday = **n;
  // Counts playlist entries, so a bad file marked in two channels counts twice.
  if (auto n = conn->QueryInt("SELECT count(*) FROM videos WHERE bad=1"); n && *n) f.badFiles = **n;
  return f;
}

// Trims by age first, then by number: with `keep` at 1000 and 1500 rows left after the first step,
// the 500 with the lowest ids go. The age test compares text, which works because Event() writes
// its times through the same formatter.
void Store::TrimEvents(TimePoint cutoff, std::int64_t keep) {
  auto conn = Lock();
  (void)conn->Run("DELETE FROM events WHERE at < ?", Rfc3339Utc(cutoff));
  (void)conn->Run("DELETE FROM events WHERE id NOT IN (SELECT id FROM events ORDER BY id DESC LIMIT ?)", keep);
}

}  // namespace tivel
