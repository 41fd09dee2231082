// The channels and videos tables: channel records with their ordered
// playlists, the desired flag, and the failure counts and bad marks of the
// playlist entries.
#include <sys/stat.h>

#include <string_view>
#include <type_traits>

#include "store/store.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// What a channel's timeline is made of: whether it has one (an on-demand
// channel follows the same timeline as a clock channel, so switching
// between the two keeps it), then each entry's path and duration in order.
std::string playedAs(const Channel& c) {
  // With two entries the text reads like "clock\n/a.mp4\t10.000000\n/b.mp4\t20.500000". Only
  // equality between two such texts matters, so any change to this format must hold for both sides
  // of the comparison in SaveChannel.
  std::string out = FollowsClock(c.Playout) ? "clock" : c.Playout;
  for (const auto& v : c.Videos) {
    out += '\n';
    out += v.Path;
    out += '\t';
    // std::to_string keeps six decimals, so durations that differ by less than that compare as
    // equal.
    out += std::to_string(v.Duration);
  }
  return out;
}

// Rebuilds just enough of a Channel from the stored rows, the playout and the playlist, and hands
// it to the overload above, so that the stored state and an incoming channel are put into words by
// the same code. A missing channel is no error here.
Result<std::string> playedAs(sqlite::Database& db, std::int64_t id) {
  Channel c;
  // Cleared so that a missing row leaves an empty playout rather than whatever a fresh Channel
  // starts with.
  c.Playout.clear();
  {
    auto st = db.Prepare("SELECT playout FROM channels WHERE id=?");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, id);
    if (auto row = st->Step(); !row) return std::unexpected(row.error());
    else if (*row) c.Playout = st->Text(0);
  }
  // Rows are written with their list index as position, so this order gives back the order of the
  // playlist that was saved.
  auto st = db.Prepare("SELECT path,duration FROM videos WHERE channel_id=? ORDER BY position,id");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id);
  auto walked = st->ForEachRow([&] {
    Video v;
    v.Path = st->Text(0);
    v.Duration = st->Double(1);
    c.Videos.push_back(std::move(v));
  });
  if (!walked) return std::unexpected(walked.error());
  return playedAs(c);
}

// One column of one channel's row; the type's empty value when the row is
// missing or cannot be read. `column` is one of this file's own names.
template <typename T>
T channelColumn(sqlite::Database& db, std::string_view column, std::int64_t id) {
  // The name is joined into the SQL because a placeholder can stand for a value but not for a
  // column; it must therefore stay a literal of this file.
  auto st = db.Prepare("SELECT " + std::string(column) + " FROM channels WHERE id=?");
  if (!st) return T{};
  st->Bind(1, id);
  if (auto row = st->Step(); row && *row) {
    // Chosen at compile time: any T other than double takes the text branch, so a new column type
    // needs a branch of its own.
    if constexpr (std::is_same_v<T, double>)
      return st->Double(0);
    else
      return st->Text(0);
  }
  return T{};
}

// A list of texts as stored (a channel's folders, its languages): a JSON
// list of strings. A value that does not read as one is an empty list, so
// the channel plays its list in the files' own languages.
std::vector<std::string> decodeSources(const std::string& text) {
  std::vector<std::string> out;
  auto v = json::ParseStrict(text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Items that are not strings are dropped one by one and the rest keep their order:
    // ["spa",3,"eng"] gives spa and eng.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A channel's stored fields, read by channelOfRow in this order.
constexpr std::string_view kChannelColumns =
    "SELECT id,name,category,poster,mode,desired,playout,number,sources,play_order,profile,languages,subtitles,loudness,"
    "logo FROM channels";

// The channel of the current row of a statement that selects
// kChannelColumns; its playlist is read apart.
Channel channelOfRow(sqlite::Statement& st) {
  // The numbers below are positions in kChannelColumns counted from 0, id being 0 and logo 14. A
  // column added in the middle of that list shifts every index after it; Videos and Duration are
  // left for the caller to fill.
  Channel c;
  c.ID = st.Int64(0);
  c.Name = st.Text(1);
  c.Category = st.Text(2);
  c.Poster = st.Text(3);
  c.Mode = st.Text(4);
  c.Desired = st.Int64(5) != 0;
  c.Playout = st.Text(6);
  c.Number = st.Text(7);
  c.Sources = decodeSources(st.Text(8));
  c.Order = st.Text(9);
  c.Profile = st.Text(10);
  c.Languages = decodeSources(st.Text(11));
  c.Subtitles = st.Text(12);
  c.Loudness = st.Int64(13) != 0;
  c.Logo = st.Int64(14) != 0;
  return c;
}

// The inverse of decodeSources, for folders and languages alike. No folders is still written as a
// list, which FolderChannels depends on.
std::string encodeSources(const std::vector<std::string>& sources) {
  json::Value list = json::Value::array();
  for (const auto& s : sources) list.push_back(s);
  return json::Write(list);
}

// The number another channel than `id` holds already (0 for a new one).
Result<bool> numberTaken(sqlite::Database& db, const std::string& number, std::int64_t id) {
  // The channel's own row is left out, so saving it again with the number it already has is no
  // conflict.
  auto row = db.QueryInt("SELECT id FROM channels WHERE number=? AND id<>?", std::string_view(number), id);
  if (!row) return std::unexpected(row.error());
  // The outer Result tells whether the query worked, the optional inside it whether a row was
  // found; here any row means taken.
  return row->has_value();
}

}  // namespace

// The comparison is exact, so other letter case or an empty text is refused; SaveChannel relies on
// this to keep unknown playouts out of the table.
bool IsPlayout(std::string_view playout) {
  return playout == "loop" || playout == "clock" || playout == "on_demand";
}

bool FollowsClock(std::string_view playout) { return playout == "clock" || playout == "on_demand"; }

// Takes the lock itself, which is why Channels and ChannelById close their own locked block before
// calling it.
Result<std::vector<Video>> Store::Videos(std::int64_t channelId) {
  std::vector<Video> out;
  auto conn = Lock();
  auto st = conn->Prepare(
      "SELECT id,path,duration,position,failures,bad,missing,reason FROM videos WHERE channel_id=? ORDER BY "
      "position,id");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, channelId);
  auto walked = st->ForEachRow([&] {
    Video v;
    v.ID = st->Int64(0);
    v.Path = st->Text(1);
    // A row written before durations were bounded (or by hand) may hold an
    // absurd one: it reads as unknown, like one never measured.
    const double duration = st->Double(2);
    // The bound itself is still accepted. Zero, a negative value, one past kMaxMediaSeconds and a
    // NaN, which fails both comparisons, all come out as 0.
    v.Duration = duration > 0 && duration <= kMaxMediaSeconds ? duration : 0;
    v.Position = st->Int(3);
    v.Failures = st->Int(4);
    v.Bad = st->Int64(5) != 0;
    v.Missing = st->Int64(6) != 0;
    v.Reason = st->Text(7);
    out.push_back(std::move(v));
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Works in two passes: the channel rows first, then one call to Videos per channel once the lock
// is released. One unreadable playlist fails the whole call, so a caller gets every channel
// complete or an error.
Result<std::vector<Channel>> Store::Channels() {
  std::vector<Channel> out;
  {
    auto conn = Lock();
    auto st = conn->Prepare(std::string(kChannelColumns) + " ORDER BY id");
    if (!st) return std::unexpected(st.error());
    auto walked = st->ForEachRow([&] { out.push_back(channelOfRow(*st)); });
    if (!walked) return std::unexpected(walked.error());
  }
  for (auto& c : out) {
    auto videos = Videos(c.ID);
    if (!videos) return std::unexpected(videos.error());
    c.Videos = std::move(*videos);
    c.Duration = 0;
    // Files of unknown length add nothing: entries of 600, 0 and 1200 seconds give 1800.
    for (const auto& v : c.Videos) c.Duration += v.Duration;
  }
  return out;
}

Result<std::vector<std::int64_t>> Store::FolderChannels() {
  std::vector<std::int64_t> out;
  auto conn = Lock();
  // Compares the stored text with what an empty list is encoded as, so channels without folders
  // are passed over without decoding any JSON. A change in how encodeSources writes an empty list
  // would break this test.
  auto st = conn->Prepare("SELECT id FROM channels WHERE sources<>'[]' ORDER BY id");
  if (!st) return std::unexpected(st.error());
  auto walked = st->ForEachRow([&] { out.push_back(st->Int64(0)); });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Has three outcomes: an error when a read fails, an empty optional when no channel has this id,
// and otherwise the channel with its playlist and total duration.
Result<std::optional<Channel>> Store::ChannelById(std::int64_t id) {
  Channel c;
  {
    auto conn = Lock();
    auto st = conn->Prepare(std::string(kChannelColumns) + " WHERE id=?");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Channel>();
    c = channelOfRow(*st);
  }
  auto videos = Videos(id);
  if (!videos) return std::unexpected(videos.error());
  c.Videos = std::move(*videos);
  // Adds to the Duration of a fresh Channel, which channelOfRow does not set, so this counts on it
  // starting at 0.
  for (const auto& v : c.Videos) c.Duration += v.Duration;
  return std::optional<Channel>(std::move(c));
}

// Replaces the playlist only if the stored one still matches `before` in paths, durations and
// order, so a list worked out from an older reading does not overwrite a newer one. False means
// the channel is missing or its playlist differs, with nothing written; true means everything was
// committed.
Result<bool> Store::ReplacePlaylist(std::int64_t channelId, const std::vector<Video>& before,
                                    const std::vector<Video>& after, std::optional<double> anchor,
                                    const std::vector<MediaInfo>& media) {
  auto conn = Lock();
  // The comparison and the rewrite share one transaction, so the list cannot change between being
  // checked and being replaced.
  auto tx = sqlite::Transaction::Begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto exists = conn->QueryInt("SELECT id FROM channels WHERE id=?", channelId); !exists) {
    return std::unexpected(exists.error());
  } else if (!exists->has_value()) {
    return false;
  }
  {
    auto st = conn->Prepare("SELECT path,duration FROM videos WHERE channel_id=? ORDER BY position,id");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, channelId);
    std::size_t i = 0;
    bool same = true;
    auto walked = st->ForEachRow([&] {
      // The index is tested first because the table may hold more rows than `before`; without that
      // test before[i] would read past its end.
      if (i >= before.size() || st->Text(0) != before[i].Path || st->Double(1) != before[i].Duration) same = false;
      ++i;
    });
    if (!walked) return std::unexpected(walked.error());
    // The count catches the opposite case: two stored rows that match the first two of three
    // expected entries leave `same` true but i at 2, not 3.
    if (!same || i != before.size()) return false;
  }
  // Entries are deleted and inserted anew, so a video ID read before this call must not be used
  // for the same entry afterwards.
  if (auto r = conn->Run("DELETE FROM videos WHERE channel_id=?", channelId); !r) return std::unexpected(r.error());
  auto st = conn->Prepare(
      "INSERT INTO videos(channel_id,path,duration,position,bad,failures,missing,reason) VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Video& v = after[i];
    // The position is the index in `after`, whatever Position the entry carries. Failures, marks
    // and reason are taken from it as they are, so the caller must bring over those that should
    // survive.
    st->BindAll(channelId, v.Path, v.Duration, static_cast<std::int64_t>(i), static_cast<std::int64_t>(v.Bad ? 1 : 0),
                static_cast<std::int64_t>(v.Failures), static_cast<std::int64_t>(v.Missing ? 1 : 0), v.Reason);
    if (auto r = st->Run(); !r) return std::unexpected(r.error());
    // SQLite takes new values only on a statement that has been reset, so this has to come before
    // the next turn of the loop.
    st->Reset();
  }
  // Tests whether an anchor was given, not its value: 0 is written like any other, and no value
  // leaves the stored timeline alone.
  if (anchor) {
    if (auto r = conn->Run("UPDATE channels SET anchor=? WHERE id=?", *anchor, channelId); !r)
      return std::unexpected(r.error());
  }
  // Written before the commit, so the playlist and the media facts that go with it are kept or
  // dropped together.
  if (auto r = writeMedia(*conn, media); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return true;
}

// Creates the channel when its ID is 0 and updates it otherwise. All checks that need no database
// come first, before the lock is taken. The argument is also an output: Name comes back trimmed,
// and on success ID and Number hold what was stored.
Result<> Store::SaveChannel(Channel& c) {
  c.Name = std::string(TrimSpace(c.Name));
  // Checked after trimming, so a name made of spaces counts as empty. The length is in bytes: an
  // "ñ" in UTF-8 uses two.
  if (c.Name.empty() || c.Name.size() > kMaxChannelName || ContainsAny(c.Name, "\r\n") || ContainsAny(c.Category, "\r\n") ||
      ContainsAny(c.Poster, "\r\n"))
    return Fail("nombre/categoría/poster inválido");
  if (c.Mode != "copy" && c.Mode != "transcode") return Fail("modo inválido");
  if (!IsPlayout(c.Playout)) return Fail("programación inválida");
  if (!IsPlayOrder(c.Order)) return Fail("orden inválido");
  // An empty number passes: on an update it means keeping the one already stored.
  if (!c.Number.empty() && !IsChannelNumber(c.Number)) return Fail("número de canal inválido");
  for (const auto& folder : c.Sources) {
    if (!folder.starts_with('/') || ContainsAny(folder, "\r\n")) return Fail("carpeta inválida");
  }
  if (!IsProfile(c.Profile)) return Fail("perfil inválido: use source, 720p o 1080p");
  if (c.Languages.size() > kMaxLanguages) return Fail("demasiados idiomas (máximo 8)");
  for (const auto& code : c.Languages) {
    if (!IsLanguageCode(code)) return Fail("idioma inválido: " + code + " (use códigos ISO 639-2 de tres letras, p. ej. spa)");
  }
  if (c.Subtitles != "none" && !IsLanguageCode(c.Subtitles))
    return Fail("subtítulos inválidos: use none o un código ISO 639-2 de tres letras");
  // A channel that follows folders may have none of their files yet.
  if ((c.Videos.empty() && c.Sources.empty()) || c.Videos.size() > kMaxPlaylist)
    return Fail("seleccione de 1 a 10000 videos");
  if (!c.Poster.empty()) {
    constexpr std::string_view prefix = "/posters/";
    // Accepts a single name directly under the prefix: "/posters/a.jpg" passes, while "/posters/"
    // alone and "/posters/x/a.jpg" do not. OutputOf later turns this name into a file path.
    const bool local = c.Poster.starts_with(prefix) && c.Poster.size() > prefix.size() &&
                       c.Poster.find('/', prefix.size()) == std::string::npos;
    if (!local) return Fail("poster debe ser local");
  }

  // Kept because the create branch overwrites c.ID before it is known whether the transaction will
  // commit.
  const std::int64_t requestedId = c.ID;
  // Wrapped in a lambda so that every early return inside, whichever step failed, still reaches
  // the restoring code below it.
  auto result = [&]() -> Result<> {
    auto conn = Lock();
    auto tx = sqlite::Transaction::Begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (!c.Number.empty()) {
      // Looked up inside the transaction, so no other channel can take the number between this
      // check and the write. The Conflict kind lets a caller tell this refusal from an invalid
      // field.
      auto taken = numberTaken(*conn, c.Number, c.ID);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return Fail(ErrorKind::Conflict, "el número de canal ya está en uso");
    }
    const std::string sources = encodeSources(c.Sources);
    if (c.ID != 0) {
      // A timeline stays anchored while what it is made of stays the same;
      // another order, other files or another playout start it anew.
      auto before = playedAs(*conn, c.ID);
      // This reading has to precede the UPDATE and the DELETE; taken later it would describe the
      // new state and hide the change.
      if (!before) return std::unexpected(before.error());
      // NULLIF turns an empty number into NULL and COALESCE then falls back to the column: sending
      // '' keeps a stored '12', sending '15' replaces it. The desired flag and the anchor are not
      // in the list, so a save does not touch them here.
      if (auto r = conn->Run(
              "UPDATE channels SET name=?,category=?,poster=?,mode=?,playout=?,number=COALESCE(NULLIF(?,''),number),"
              "sources=?,play_order=?,profile=?,languages=?,subtitles=?,loudness=?,logo=? WHERE id=?",
              c.Name, c.Category, c.Poster, c.Mode, c.Playout, c.Number, sources, c.Order, c.Profile,
              encodeSources(c.Languages), c.Subtitles, std::int64_t{c.Loudness ? 1 : 0}, std::int64_t{c.Logo ? 1 : 0},
              c.ID);
          !r)
        return r;
      // SQLite counts matched rows even when their values stay the same, so 0 means that no such
      // channel exists. It must be asked before another statement changes the count.
      if (conn->Changes() == 0) return Fail("canal inexistente");
      // Going from clock to on_demand with the same files keeps the anchor; swapping two entries
      // or changing to loop sets it to 0.
      if (*before != playedAs(c)) {
        if (auto r = conn->Run("UPDATE channels SET anchor=0 WHERE id=?", c.ID); !r) return r;
      }
      if (auto r = conn->Run("DELETE FROM videos WHERE channel_id=?", c.ID); !r) return r;
    } else {
      if (auto r = conn->Run(
              "INSERT INTO channels(name,category,poster,mode,playout,number,sources,play_order,profile,languages,"
              "subtitles,loudness,logo) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
              c.Name, c.Category, c.Poster, c.Mode, c.Playout, c.Number, sources, c.Order, c.Profile,
              encodeSources(c.Languages), c.Subtitles, std::int64_t{c.Loudness ? 1 : 0}, std::int64_t{c.Logo ? 1 : 0});
          !r)
        return r;
      // Needed before the videos are inserted, both because they refer to it and because their own
      // inserts change the last row id.
      c.ID = conn->LastInsertRowId();
    }
    auto st = conn->Prepare(
        "INSERT INTO videos(channel_id,path,duration,position,bad,failures,missing,reason) VALUES(?,?,?,?,?,?,?,?)");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < c.Videos.size(); ++i) {
      const Video& v = c.Videos[i];
      // As in ReplacePlaylist, the list index becomes the position, and the marks and failure
      // counts are those the caller passed in.
      st->BindAll(c.ID, v.Path, v.Duration, static_cast<std::int64_t>(i), static_cast<std::int64_t>(v.Bad ? 1 : 0),
                  static_cast<std::int64_t>(v.Failures), static_cast<std::int64_t>(v.Missing ? 1 : 0), v.Reason);
      if (auto r = st->Run(); !r) return r;
      st->Reset();
    }
    {
      // Read back because the stored number may differ from the one sent, as when an update with
      // an empty number kept the old one.
      auto number = conn->Prepare("SELECT number FROM channels WHERE id=?");
      if (!number) return std::unexpected(number.error());
      number->Bind(1, c.ID);
      if (auto row = number->Step(); row && *row) c.Number = number->Text(0);
    }
    return tx->Commit();
  }();
  // A rolled-back create must not hand the caller an id that does not exist.
  if (!result) {
    c.ID = requestedId;
    if (requestedId == 0) c.Number.clear();
  }
  return result;
}

bool Store::ChannelExists(std::int64_t id) {
  auto conn = Lock();
  auto row = conn->QueryInt("SELECT id FROM channels WHERE id=?", id);
  // A failed read also answers false, so false alone does not prove that the channel is gone.
  return row && *row;
}

Result<std::int64_t> Store::ChannelCount() {
  auto conn = Lock();
  auto row = conn->QueryInt("SELECT count(*) FROM channels");
  if (!row) return std::unexpected(row.error());
  return row->value_or(0);
}

// An id without a row is no error, since Run does not report how many rows it changed; the same
// holds for SetAnchor, MarkVideo and DeleteChannel.
Result<> Store::SetDesired(std::int64_t id, bool desired) {
  auto conn = Lock();
  return conn->Run("UPDATE channels SET desired=? WHERE id=?", std::int64_t{desired ? 1 : 0}, id);
}

// Empty for a missing channel or a failed read, which neither IsPlayout nor FollowsClock accepts.
std::string Store::Playout(std::int64_t id) {
  auto conn = Lock();
  return channelColumn<std::string>(*conn, "playout", id);
}

// Gives 0 for an anchor that SaveChannel reset, for a missing channel and for a failed read alike.
double Store::Anchor(std::int64_t id) {
  auto conn = Lock();
  return channelColumn<double>(*conn, "anchor", id);
}

Result<> Store::SetAnchor(std::int64_t id, double anchor) {
  auto conn = Lock();
  return conn->Run("UPDATE channels SET anchor=? WHERE id=?", anchor, id);
}

std::string Store::Mode(std::int64_t id) {
  auto conn = Lock();
  return channelColumn<std::string>(*conn, "mode", id);
}

// Has no way to report an error: when the channel is missing or cannot be read, the caller gets a
// default OutputChoice.
OutputChoice Store::OutputOf(std::int64_t id) {
  OutputChoice out;
  auto conn = Lock();
  auto st = conn->Prepare("SELECT profile,languages,subtitles,loudness,logo,poster FROM channels WHERE id=?");
  if (!st) return out;
  st->Bind(1, id);
  if (auto row = st->Step(); row && *row) {
    out.Profile = st->Text(0);
    out.Languages = decodeSources(st->Text(1));
    out.Subtitles = st->Text(2);
    out.Loudness = st->Int64(3) != 0;
    out.Logo = st->Int64(4) != 0;
    out.Poster = st->Text(5);
  }
  if (constexpr std::string_view prefix = "/posters/"; out.Poster.starts_with(prefix)) {
    // Maps the poster's web path to the data directory: with Data() as "/srv/tivel",
    // "/posters/a.jpg" becomes "/srv/tivel/posters/a.jpg".
    const std::string file = Data() + "/posters/" + out.Poster.substr(prefix.size());
    struct stat info {};
    // PosterFile is filled only for a regular file that exists at this moment; otherwise Poster
    // keeps its text and PosterFile stays as it was, so a caller should look at the latter before
    // opening anything.
    if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) out.PosterFile = file;
  }
  return out;
}

Result<> Store::DeleteChannel(std::int64_t id) {
  auto conn = Lock();
  return conn->Run("DELETE FROM channels WHERE id=?", id);
}

// Covers the whole playlist: an entry with bad=1, failures=3 and missing=0 ends with both at 0 and
// no reason. The missing flag is not changed here; MarkVideo sets it.
Result<> Store::ResetFiles(std::int64_t id) {
  auto conn = Lock();
  // A missing file keeps its mark and reason: that is no failure to forgive.
  return conn->Run("UPDATE videos SET bad=0,failures=0,reason=CASE WHEN missing=1 THEN reason ELSE '' END "
                   "WHERE channel_id=?",
                   id);
}

// Counts by path, so a file listed twice in the channel goes up in both places: from 2 failures
// each to 3 each, and 3 is returned.
int Store::CountFailure(std::int64_t channelId, const Video& entry) {
  auto conn = Lock();
  (void)conn->Run("UPDATE videos SET failures=failures+1 WHERE channel_id=? AND path=?", channelId,
                  std::string_view(entry.Path));
  // Read by row id under the same lock as the increment. The result falls to 0 when the read fails
  // or the id is gone, as after the playlist was rewritten.
  if (auto f = conn->QueryInt("SELECT failures FROM videos WHERE id=?", entry.ID); f && *f)
    return static_cast<int>(**f);
  return 0;
}

// Marks every entry of this channel with that path; the same file in other channels is left alone.
// A failed write is not reported.
void Store::MarkBad(std::int64_t channelId, const std::string& path) {
  auto conn = Lock();
  (void)conn->Run("UPDATE videos SET bad=1 WHERE channel_id=? AND path=?", channelId, std::string_view(path));
}

// Works on one row by its id, unlike MarkBad, and overwrites the flag and the reason together, so
// the reason must be passed again if it should stay.
Result<> Store::MarkVideo(std::int64_t videoId, bool missing, std::string_view reason) {
  auto conn = Lock();
  return conn->Run("UPDATE videos SET missing=?,reason=? WHERE id=?", std::int64_t{missing ? 1 : 0}, reason, videoId);
}

// Entries already marked bad keep their count, so a later success does not wipe the record that
// goes with the mark; ResetFiles clears both.
void Store::ClearFailures(std::int64_t channelId, const std::string& path) {
  auto conn = Lock();
  (void)conn->Run("UPDATE videos SET failures=0 WHERE channel_id=? AND path=? AND bad=0", channelId,
                  std::string_view(path));
}

// Adds all the categories and channels in one transaction, or none of them. The ids come back in
// the order of `channels`; any ID the given channels carry is ignored.
Result<std::vector<std::int64_t>> Store::AddChannels(const std::vector<std::string>& categories,
                                                     const std::vector<Channel>& channels) {
  std::vector<std::int64_t> ids;
  auto conn = Lock();
  auto tx = sqlite::Transaction::Begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  for (std::size_t i = 0; i < categories.size(); ++i) {
    // A name already in the table keeps its row and its position, and a repeated one is skipped:
    // A, B, A adds A at 0 and B at 1.
    if (auto r = conn->Run("INSERT OR IGNORE INTO categories(name,position) VALUES(?,?)", categories[i],
                           static_cast<std::int64_t>(i));
        !r)
      return std::unexpected(r.error());
  }
  for (const auto& ch : channels) {
    // What a channel makes of its files is taken when valid, else left at
    // the defaults that play every file as it is.
    std::vector<std::string> languages;
    // Invalid codes do not use up a place, and valid ones past kMaxLanguages are dropped, where
    // SaveChannel would refuse the whole channel.
    for (const auto& l : ch.Languages)
      if (IsLanguageCode(l) && languages.size() < kMaxLanguages) languages.push_back(l);
    // The mode is set to copy whatever the channel says; playout, number, desired and anchor are
    // not named, so they take the table's defaults.
    if (auto r = conn->Run("INSERT INTO channels(name,category,mode,poster,sources,play_order,profile,languages,subtitles,"
                           "loudness,logo) VALUES(?,?,'copy',?,?,?,?,?,?,?,?)",
                           ch.Name, ch.Category, ch.Poster, encodeSources(ch.Sources),
                           IsPlayOrder(ch.Order) ? ch.Order : std::string("natural"),
                           IsProfile(ch.Profile) ? ch.Profile : std::string("source"), encodeSources(languages),
                           ch.Subtitles == "none" || IsLanguageCode(ch.Subtitles) ? ch.Subtitles : std::string("none"),
                           std::int64_t{ch.Loudness ? 1 : 0}, std::int64_t{ch.Logo ? 1 : 0});
        !r)
      return std::unexpected(r.error());
    // Read before the videos go in, since each of their inserts replaces the last row id.
    const std::int64_t id = conn->LastInsertRowId();
    ids.push_back(id);
    for (std::size_t j = 0; j < ch.Videos.size(); ++j) {
      const auto& v = ch.Videos[j];
      // Only the bad mark is carried over; failures, missing and reason start at the table's
      // defaults.
      if (auto r = conn->Run("INSERT INTO videos(channel_id,path,duration,position,bad) VALUES(?,?,?,?,?)", id, v.Path,
                             v.Duration, static_cast<std::int64_t>(j), std::int64_t{v.Bad ? 1 : 0});
          !r)
        return std::unexpected(r.error());
    }
  }
  // The ids are handed out only after this succeeds, so a caller never holds one that was rolled
  // back.
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return ids;
}

}  // namespace tivel
