/*
 * Reads the categories, channels and videos of another program's SQLite database, looks for its
 * video files below the local media root and adds the result to the store. ReadImport opens the
 * source read-only, limits value size and engine work, and has ReadPreview gather everything into
 * an ImportPreview without touching the store; ApplyImportChannels writes such a preview. A Query
 * is a cursor: Try prepares it, Advance must run before the first HasRow, and the column readers
 * then use the current row. A main statement or value that cannot be read ends the import, while a
 * video path that cannot be resolved only marks that video Bad.
 */
#include "backup/importer.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "backup/files.hpp"
#include "library/natural.hpp"
#include "sqlite/database.hpp"
#include "store/config.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// Tested after a row is added, so 2000 channels pass and the 2001st fails the import.
constexpr std::size_t kMaxChannels = 2000;
// Counted for each channel separately, not over the whole import.
constexpr std::size_t kMaxVideos = 10000;
// Shared by all channels of one import. Past it, missing videos are still kept and counted; only
// their warning texts stop.
constexpr std::size_t kMaxPathWarnings = 100;
// Bytes, not characters: accented letters take two in UTF-8. A longer name is left out of the
// category list without an error.
constexpr std::size_t kMaxCategoryBytes = 120;
// A foreign table of categories is otherwise unbounded (a recursive view
// yields rows without end); no real library comes near this.
constexpr std::size_t kMaxCategories = 100000;
// Longest text or blob the foreign connection will build (a view can make
// values of any size); generous for real rows such as embedded posters.
constexpr int kMaxValueBytes = 4 << 20;

const char* const kNotice =
    "No se importan licencias, usuarios, contraseñas, claves, ajustes ni URLs remotas de posters. Las rutas no "
    "disponibles se conservan marcadas como problemáticas; solo pueden iniciarse canales con archivos disponibles.";

// A prepared statement on the foreign connection, finalised on destruction.
class Query {
 public:
  // Takes ownership of `st`; `db` is only borrowed, for its error messages, and must outlive the
  // query.
  Query(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Query(Query&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)), row_(o.row_) {}
  // Finalises the statement held so far before taking over the other. Assigning a
  // std::optional<Query>, as the loops over statement layouts do, needs this operator as well as
  // the move constructor.
  Query& operator=(Query&& o) noexcept {
    if (this != &o) {
      if (st_) sqlite3_finalize(st_);
      db_ = o.db_;
      st_ = std::exchange(o.st_, nullptr);
      row_ = o.row_;
    }
    return *this;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    if (st_) sqlite3_finalize(st_);
  }

  // Prepares `sql` and binds `param` (if any): nullopt when the statement
  // cannot be run at all (missing table or column). Advance() then reads
  // the first row.
  static std::optional<Query> Try(sqlite3* db, std::string_view sql, std::optional<std::int64_t> param = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      // `st` is null after a failed prepare, and finalising null does nothing.
      sqlite3_finalize(st);
      return std::nullopt;
    }
    // Parameters count from 1, whereas the columns read below count from 0.
    if (param) sqlite3_bind_int64(st, 1, *param);
    return Query(db, st);
  }

  bool HasRow() const { return row_; }
  // Moves to the next row; an error of the engine is returned.
  Result<> Advance() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
      row_ = true;
      return {};
    }
    // Cleared at the end and on an error alike, so a loop on HasRow() cannot go on reading a stale
    // row.
    row_ = false;
    if (rc == SQLITE_DONE) return {};
    return Fail(sqlite3_errmsg(db_));
  }

  Result<std::string> Text(int col) const {
    // NULL is an error here; columns that may be unset go through TextOrEmpty.
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return Fail(ColumnError(col, "NULL no convertible a texto"));
    // SQLite gives a null pointer for a zero-length blob, hence the "" below. The length comes
    // from the engine, so embedded NUL bytes are kept.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
  }

  // A missing value (NULL) reads as the empty text.
  Result<std::string> TextOrEmpty(int col) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::string();
    return Text(col);
  }

  // Accepts what converts without loss, since SQLite lets a column hold values of any type: 3.0
  // and "42" give 3 and 42, while 3.5, "42 " and NULL are errors.
  Result<std::int64_t> Int64(int col) const {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st_, col);
      case SQLITE_FLOAT: {
        const double d = sqlite3_column_double(st_, col);
        // The bound stays below 2^63 (about 9.22e18), beyond which the cast would be undefined; it
        // also turns away infinities.
        if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        break;
      }
      case SQLITE_TEXT: {
        const auto text = TextOf(col);
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // from_chars stops at the first character it cannot use, so the end is compared as well:
        // "12x" parses as 12 but is refused.
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
        break;
      }
      default:
        break;
    }
    return Fail(ColumnError(col, "valor no convertible a entero"));
  }

  // Text must be a number to its last character: "1.5" passes, "1:30" does not. Infinity can come
  // through, so callers check the range themselves.
  Result<double> Double(int col) const {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        return sqlite3_column_double(st_, col);
      case SQLITE_TEXT: {
        const auto text = TextOf(col);
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
        break;
      }
      default:
        break;
    }
    return Fail(ColumnError(col, "valor no convertible a número"));
  }

 private:
  // The view points into SQLite's own buffer and is good only until the next step, conversion or
  // finalisation; callers parse it at once. The text is asked for before its length, so that the
  // length is that of the converted text.
  std::string_view TextOf(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
  }
  // Gives for example "lectura de fila: columna 1 (name): NULL no convertible a texto", with
  // columns counted from 0.
  std::string ColumnError(int col, std::string_view what) const {
    const char* name = sqlite3_column_name(st_, col);
    return "lectura de fila: columna " + std::to_string(col) + " (" + (name ? name : "?") + "): " + std::string(what);
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  // True only while the last step delivered a row; the column readers may be used only then.
  bool row_ = false;
};

// The SQLite URI of a local file: "file://" + the percent-encoded absolute
// path + the read-only, immutable query.
std::string ReadOnlyURI(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  const std::string full = ec ? path : abs.string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that the bytes of non-ASCII letters stay positive when they index kHex below.
  for (unsigned char c : full) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // `immutable` makes SQLite skip locking and change detection, so the file must not be written to
  // while it is read.
  return out + "?mode=ro&immutable=1";
}

// Lexically cleaned absolute path: no ".", "..", repeated or trailing "/".
std::string Clean(const std::string& path) {
  // "/m//a/../b/" becomes "/m/b". Works on the text alone: links are not looked at and the path
  // need not exist.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The check of one candidate path: confined to the media root with links
// resolved, a regular video file, readable.
Result<std::string> CheckImported(const std::string& mediaRoot, const std::string& path) {
  // Everything after this uses the resolved path, so the file tested is the one whose path is
  // returned.
  auto resolved = SafePath(mediaRoot, path);
  if (!resolved) return resolved;
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(SysError("stat " + *resolved, errno));
  if (!S_ISREG(st.st_mode) || !isVideo(*resolved)) return Fail("no es un video regular");
  // Opening is the test of read permission; the descriptor is not used further. O_NONBLOCK keeps
  // the call from hanging should the path have become a FIFO since the stat.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open " + *resolved, errno));
  ::close(fd);
  return resolved;
}

// The entries of `dir` whose names equal `element` under case folding.
Result<std::vector<std::string>> FoldMatches(const std::string& dir, const std::string& element) {
  // Returns every match, so that the caller can tell a unique one from several names differing
  // only in case.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(SysError("open " + dir, errno));
  const std::string want = FoldCase(element);
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (FoldCase(name) == want) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// `category` holds the name, whichever layout it came from; `id` is the foreign key by which the
// channel's videos are found.
struct ChannelRow {
  std::int64_t id;
  std::string name;
  std::string category;
};

// The foreign database is another program's, so it is read with statements
// of its own, never through the store. Each list of statements names the
// column layouts accepted, tried in order; among them is our own schema's
// (channels.category as text, videos.path ordered by position, as created
// in src/store/store.cpp), so that a copy of our database imports too.
Result<std::vector<ChannelRow>> ReadChannels(sqlite3* db) {
  // Each statement yields id, name, category and poster in that order, so the loop below reads by
  // position whatever the layout. A new layout must keep to it.
  static constexpr std::string_view kStatements[] = {
      "SELECT c.id,c.name,COALESCE(k.name,''),COALESCE(c.poster,'') FROM channels c LEFT JOIN categories k ON "
      "k.id=c.category_id ORDER BY c.id",
      "SELECT id,name,category,poster FROM channels ORDER BY id",
      "SELECT id,name,COALESCE(group_title,''),COALESCE(logo_url,'') FROM channels ORDER BY id",
  };
  std::optional<Query> q;
  // The first statement that prepares wins, even if it then yields no rows. With a text `category`
  // column and no `category_id`, the first fails to prepare and the second is used.
  for (auto sql : kStatements) {
    if ((q = Query::Try(db, sql))) break;
  }
  if (!q) return Fail("esquema no compatible: channels necesita id,name,poster y category_id o category");
  if (auto r = q->Advance(); !r) return std::unexpected(r.error());
  std::vector<ChannelRow> rows;
  while (q->HasRow()) {
    auto id = q->Int64(0);
    if (!id) return std::unexpected(id.error());
    auto name = q->Text(1);
    if (!name) return std::unexpected(name.error());
    // Many programs leave an unset category or poster NULL.
    auto category = q->TextOrEmpty(2);
    if (!category) return std::unexpected(category.error());
    // The poster is read but not kept; kNotice tells the user that remote poster URLs are not
    // imported.
    if (auto poster = q->TextOrEmpty(3); !poster) return std::unexpected(poster.error());
    rows.push_back({*id, std::move(*name), std::move(*category)});
    // Stop reading as soon as the answer is known: the source may be a view
    // without end.
    if (rows.size() > kMaxChannels) return Fail("demasiados canales; dividir importación");
    if (auto r = q->Advance(); !r) return std::unexpected(r.error());
  }
  return rows;
}

}  // namespace

// The three lists are created as arrays before being filled, so empty ones appear as [] rather
// than null. "token" is left out when there is none.
json::Value ToJson(const ImportPreview& p) {
  json::Value v = json::Value::object();
  v["categories"] = json::Value::array();
  for (const auto& c : p.Categories) v["categories"].push_back(c);
  v["channels"] = json::Value::array();
  for (const auto& c : p.Channels) v["channels"].push_back(ToJson(c));
  v["warnings"] = json::Value::array();
  for (const auto& w : p.Warnings) v["warnings"].push_back(w);
  if (!p.Token.empty()) v["token"] = p.Token;
  v["available_videos"] = p.AvailableVideos;
  v["missing_videos"] = p.MissingVideos;
  v["adjusted_paths"] = p.AdjustedPaths;
  v["startable_channels"] = p.StartableChannels;
  return v;
}

// Tries the path as given, then walks it from the media root, replacing each name that does not
// exist by its only case-insensitive match. With "/media/cine/peli.mkv" on disk,
// "/media/Cine/Peli.mkv" fails directly but is found by the walk.
Result<std::string> resolveImportedPath(const std::string& mediaRoot, const std::string& path) {
  if (auto direct = CheckImported(mediaRoot, path)) return direct;

  std::string absRoot = mediaRoot;
  if (!absRoot.starts_with('/')) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail("getwd: " + ec.message());
    absRoot = cwd.string() + "/" + mediaRoot;
  }
  absRoot = Clean(absRoot);
  // A relative path is taken from the media root, not from the working directory.
  const std::string target = Clean(path.starts_with('/') ? path : absRoot + "/" + path);

  std::string rel;
  if (target == absRoot) {
    rel = ".";
  } else if (absRoot == "/") {
    // Needs its own case: appending "/" to a root of "/" would give "//", which no cleaned path
    // starts with.
    rel = target.substr(1);
  } else if (target.starts_with(absRoot + "/")) {
    // The prefix compared ends in "/", so "/media2/x" does not pass as lying below "/media".
    rel = target.substr(absRoot.size() + 1);
  } else {
    return Fail("fuera de la raíz de medios");
  }

  // The walk starts from the root with its links resolved, while `rel` was cut from the unresolved
  // spelling. The buffer is malloc'd and must be freed.
  char* real = ::realpath(absRoot.c_str(), nullptr);
  if (!real) return std::unexpected(SysError("lstat " + absRoot, errno));
  std::string current = real;
  ::free(real);

  std::size_t start = 0;
  // For "a/b", `start` goes 0, 2, 4: the last element sets it to one past the size, which ends the
  // loop.
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::string element = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rel.size() + 1 : slash + 1;

    std::string next = backup_detail::JoinPath(current, element);
    struct stat st{};
    // An exact name wins, and folding is tried only when there is none. lstat also finds a
    // dangling link, which then counts as existing.
    if (::lstat(next.c_str(), &st) != 0) {
      auto matches = FoldMatches(current, element);
      if (!matches) return std::unexpected(matches.error());
      // With "Film.mkv" and "film.mkv" both on disk, "FILM.mkv" is refused rather than guessed.
      if (matches->size() != 1) return Fail("ruta inexistente o ambigua");
      next = backup_detail::JoinPath(current, matches->front());
    }
    // Confined at every step, not just at the end, so a link leading out of the root stops the
    // walk before the next directory is listed.
    auto confined = SafePath(mediaRoot, next);
    if (!confined) return std::unexpected(confined.error());
    current = std::move(*confined);
  }
  // The walk shows only that the path exists inside the root; this adds the tests for a regular,
  // readable video.
  return CheckImported(mediaRoot, current);
}

namespace {

// Counts the engine's work on the foreign connection and interrupts it past
// the budget.
struct WorkBudget {
  // Callbacks still allowed: with 1 left, the first goes on and the second interrupts.
  std::int64_t left;
  // Tells an interrupt by the budget from other errors of the engine, which reach ReadImport in
  // the same form.
  bool exceeded = false;
  // A non-zero return makes SQLite abort the running statement, and Advance then reports an error.
  static int Tick(void* ctx) {
    auto* self = static_cast<WorkBudget*>(ctx);
    if (--self->left >= 0) return 0;
    self->exceeded = true;
    return 1;
  }
};

// The engine's instruction count between two callbacks, hence the grain of the budget: a limit of
// 1,000,000 gives 100 ticks, and one below 10,000 is raised to a single tick.
constexpr int kInstructionsPerTick = 10000;

Result<ImportPreview> ReadPreview(sqlite3* db, const std::string& mediaRoot);

}  // namespace

Result<ImportPreview> ReadImport(const std::string& source, const std::string& mediaRoot,
                                 const ImportLimits& limits) {
  // Without SQLITE_OPEN_URI the string could be taken for a plain file name and its query part
  // ignored.
  auto opened = sqlite::Database::Open(ReadOnlyURI(source), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* db = opened->Handle();
  (void)opened->Exec("PRAGMA query_only=ON");
  (void)opened->Exec("PRAGMA trusted_schema=OFF");
  // Set before any row is read, so that an oversized value fails inside the engine instead of
  // being built.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  WorkBudget budget{std::max<std::int64_t>(limits.maxInstructions / kInstructionsPerTick, 1)};
  sqlite3_progress_handler(db, kInstructionsPerTick, WorkBudget::Tick, &budget);
  auto preview = ReadPreview(db, mediaRoot);
  // The handler points at `budget`, which is destroyed before the connection, so it must be
  // removed first.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (!preview && budget.exceeded) return Fail("base de datos importada demasiado costosa de leer; dividir importación");
  return preview;
}

namespace {

Result<ImportPreview> ReadPreview(sqlite3* db, const std::string& mediaRoot) {
  ImportPreview p;
  {
    auto q = Query::Try(db, "SELECT name FROM categories ORDER BY id");
    if (!q) return Fail("esquema no compatible: se requiere categories(id,name)");
    if (auto r = q->Advance(); !r) return std::unexpected(r.error());
    // Counts skipped names too; otherwise an endless view of empty names would never reach the
    // limit.
    std::size_t rows = 0;
    while (q->HasRow()) {
      auto name = q->Text(0);
      if (!name) return std::unexpected(name.error());
      if (++rows > kMaxCategories) return Fail("demasiadas categorías; dividir importación");
      // Unsuitable names are passed over and the import goes on, whereas a NULL name has already
      // failed it above.
      if (!name->empty() && name->size() <= kMaxCategoryBytes) p.Categories.push_back(std::move(*name));
      if (auto r = q->Advance(); !r) return std::unexpected(r.error());
    }
  }

  auto channels = ReadChannels(db);
  if (!channels) return std::unexpected(channels.error());

  // Path and duration come first and second in each layout. The order of rows is the playing
  // order, with `id` settling equal positions.
  static constexpr std::string_view kVideoStatements[] = {
      "SELECT path,COALESCE(duration,0) FROM videos WHERE channel_id=? ORDER BY position,id",
      "SELECT file_path,COALESCE(duration,0) FROM videos WHERE channel_id=? ORDER BY sort_order,id",
      "SELECT file_path,COALESCE(duration,0) FROM channel_videos WHERE channel_id=? ORDER BY order_index,id",
  };
  std::size_t pathWarnings = 0;
  for (auto& row : *channels) {
    Channel ch;
    ch.ID = row.id;
    ch.Name = std::move(row.name);
    ch.Category = std::move(row.category);
    ch.Mode = "copy";
    std::optional<Query> q;
    for (auto sql : kVideoStatements) {
      if ((q = Query::Try(db, sql, row.id))) break;
    }
    if (!q) {
      return Fail(
          "esquema no compatible: videos necesita channel_id, path/duration/position o "
          "file_path/duration/sort_order");
    }
    // Only preparing the statement chooses the layout; an error while running it ends the import.
    if (auto r = q->Advance(); !r) return std::unexpected(r.error());
    bool startable = false;
    while (q->HasRow()) {
      auto path = q->Text(0);
      if (!path) return std::unexpected(path.error());
      auto duration = q->Double(1);
      if (!duration) return std::unexpected(duration.error());
      Video v;
      // A foreign file can hold a negative or an infinite REAL; neither is
      // a length, and an infinite one would make the channel endless.
      v.Duration = *duration > 0 && *duration <= kMaxMediaSeconds ? *duration : 0;
      if (auto resolved = resolveImportedPath(mediaRoot, *path)) {
        // Any difference counts, whether it comes from letter case or from a resolved link.
        if (*resolved != *path) ++p.AdjustedPaths;
        v.Path = std::move(*resolved);
        ++p.AvailableVideos;
        startable = true;
      } else {
        // The path is kept as the source had it, so the user can see what is missing. `*path` is
        // moved from here, which is why the warning uses v.Path.
        v.Path = std::move(*path);
        v.Bad = true;
        ++p.MissingVideos;
        if (pathWarnings < kMaxPathWarnings) {
          p.Warnings.push_back(ch.Name + ": conservado pendiente de ruta/permisos: " + v.Path);
          ++pathWarnings;
        }
      }
      // Renumbered from 0: foreign positions 10, 20, 30 become 0, 1, 2.
      v.Position = static_cast<int>(ch.Videos.size());
      ch.Videos.push_back(std::move(v));
      if (ch.Videos.size() > kMaxVideos) return Fail("playlist demasiado grande");
      if (auto r = q->Advance(); !r) return std::unexpected(r.error());
    }
    // A copy of our own database of version 2 or later: the folders the
    // channel follows (those found under this media root) and its order.
    if (auto own = Query::Try(db, "SELECT sources,play_order FROM channels WHERE id=?", row.id)) {
      // These columns are optional, so an error here is dropped and the channel keeps its
      // defaults.
      if (auto r = own->Advance(); r && own->HasRow()) {
        auto sources = own->TextOrEmpty(0);
        auto order = own->TextOrEmpty(1);
        if (order && IsPlayOrder(*order)) ch.Order = *order;
        if (sources) {
          // `sources` is expected to be a JSON array of strings. Anything else leaves the list
          // empty, and folders that are absent or outside the media root are skipped one by one.
          if (auto list = json::ParseStrict(*sources); list && list->is_array()) {
            for (const auto& item : *list) {
              if (!item.is_string()) continue;
              std::error_code ec;
              if (auto folder = SafePath(mediaRoot, item.get<std::string>());
                  folder && std::filesystem::is_directory(*folder, ec))
                ch.Sources.push_back(*folder);
            }
          }
        }
      }
    }
    // Version 3 or later: what the channel makes of its files' picture and
    // sound. Values this build does not know are left at the defaults.
    if (auto own = Query::Try(db, "SELECT profile,languages,subtitles,loudness,logo FROM channels WHERE id=?", row.id)) {
      if (auto r = own->Advance(); r && own->HasRow()) {
        if (auto profile = own->TextOrEmpty(0); profile && IsProfile(*profile)) ch.Profile = *profile;
        if (auto languages = own->TextOrEmpty(1)) {
          if (auto list = json::ParseStrict(*languages); list && list->is_array()) {
            // Unknown codes are skipped without using up a place; once kMaxLanguages are held, the
            // rest are ignored.
            for (const auto& item : *list)
              if (item.is_string() && IsLanguageCode(item.get<std::string>()) && ch.Languages.size() < kMaxLanguages)
                ch.Languages.push_back(item.get<std::string>());
          }
        }
        if (auto subtitles = own->TextOrEmpty(2); subtitles && (*subtitles == "none" || IsLanguageCode(*subtitles)))
          ch.Subtitles = *subtitles;
        // Any non-zero number means on. NULL or text that is no integer fails Int64 and leaves the
        // default.
        if (auto loud = own->Int64(3)) ch.Loudness = *loud != 0;
        if (auto logo = own->Int64(4)) ch.Logo = *logo != 0;
      }
    }
    // One available video is enough, and a channel counts once however many it has.
    if (startable) ++p.StartableChannels;
    p.Channels.push_back(std::move(ch));
  }
  // Added last to every preview that succeeds, so Warnings is never empty there and the notice
  // does not count towards kMaxPathWarnings.
  p.Warnings.push_back(kNotice);
  return p;
}

}  // namespace

// Checks every channel before anything is written, so one bad name refuses the whole import. Names
// may have up to 120 bytes and no line breaks; an empty category is accepted.
Result<std::vector<std::int64_t>> ApplyImportChannels(Store& store, const ImportPreview& preview) {
  for (const auto& ch : preview.Channels) {
    if (TrimSpace(ch.Name).empty() || ch.Name.size() > 120 || ContainsAny(ch.Name, "\r\n") ||
        ContainsAny(ch.Category, "\r\n")) {
      return Fail("nombre importado inválido");
    }
  }
  auto ids = store.AddChannels(preview.Categories, preview.Channels);
  if (!ids) return ids;
  // Recorded only once the store has accepted the channels.
  store.Event(0, EventKind::Import, "Importación de datos de usuario completada");
  return ids;
}

// Returns "" for a token that is not exactly 64 bytes or holds a slash, backslash or dot, any of
// which could change which file is named. Callers must test for it; whether the file exists is not
// checked.
std::string ImportFile(const Store& store, const std::string& token) {
  if (token.size() != 64 || token.find_first_of("/\\.") != std::string::npos) return "";
  return store.Data() + "/import-" + token + ".db";
}

}  // namespace tivel
