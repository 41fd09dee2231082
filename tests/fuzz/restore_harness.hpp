#pragma once
// What the restore targets share: a data directory to restore into, put
// back between inputs, and the properties every restore must keep. The
// data directory ends either exactly as it was (database, configuration
// and posters byte for byte) or with the archive's configuration, a
// readable database of schema version 1 without sessions, triggers or
// views, holding the objects this version's schema makes, and those of the
// archive's posters that bear a poster's name and size; no staging directory stays behind; nothing is written outside
// the data directory.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "backup/restore.hpp"
#include "fuzz_support.hpp"
#include "sqlite/database.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace tivel::fuzz {

namespace fs = std::filesystem;

// The input as one gzip member, stored without compression: what the
// restore reads is a valid member either way, and compressing took a tenth
// of the database target's time. The compressor is made once; a small hash
// table keeps its reset per input cheap.
inline std::string gzip(std::string_view data) {
  static z_stream zs = [] {
    z_stream z{};
    if (deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 5, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    return z;
  }();
  if (deflateReset(&zs) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  return out;
}

// Every file below `dir` (relative name -> bytes), directories included
// with an empty marker, except the before-restore copies, whose presence
// `*kept` reports.
FUZZ_ORACLE inline std::map<std::string, std::string> snapshot(const fs::path& dir, bool* kept = nullptr) {
  std::map<std::string, std::string> out;
  if (kept) *kept = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel.starts_with("before-restore-")) {
      if (kept) *kept = true;
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_regular_file() ? "f:" + ReadFileOrEmpty(it->path().string()) : "d:";
  }
  return out;
}

// The archive's regular entries as an independent reader sees them.
inline std::map<std::string, std::string> entries(const std::string& gz) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, gz.data(), gz.size()) == ARCHIVE_OK) {
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string content;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
      if (const char* name = archive_entry_pathname(e)) out[name] = content;
    }
  }
  archive_read_free(a);
  return out;
}

// What of `db` can run: each trigger and view with the statement that made
// it, sorted.
FUZZ_ORACLE inline std::set<std::string> code(tivel::sqlite::Database& db) {
  std::set<std::string> out;
  auto st = db.Prepare("SELECT type,name,sql FROM sqlite_master WHERE type IN ('trigger','view')");
  if (!st) return {"unreadable"};
  (void)st->ForEachRow([&] { out.insert(st->Text(0) + " " + st->Text(1) + " " + st->Text(2)); });
  return out;
}

// The type and name of every object of `db`, sorted.
FUZZ_ORACLE inline std::set<std::string> objects(tivel::sqlite::Database& db) {
  std::set<std::string> out;
  auto st = db.Prepare("SELECT type,name FROM sqlite_master");
  if (!st) return {"unreadable"};
  (void)st->ForEachRow([&] { out.insert(st->Text(0) + " " + st->Text(1)); });
  return out;
}

// An empty database as this version's store makes it.
inline tivel::sqlite::Database& fresh() {
  static tivel::sqlite::Database db = [] {
    auto made = tivel::sqlite::Database::Open(":memory:");
    if (!made || !tivel::store::ApplySchema(*made)) std::abort();
    return std::move(*made);
  }();
  return db;
}

struct Fixture {
  fs::path base;
  fs::path data;
  fs::path archive;
  std::map<std::string, std::string> pristine;
  // Whether the data directory may differ from `pristine`: after a
  // restore, or a refusal that left a before-restore copy. A plain refusal
  // was just checked to leave everything as it was.
  bool dirty = true;

  Fixture() {
    base = fs::path(tivel::fuzz::ScratchDir()) / "restore";
    data = base / "data";
    archive = base / "in.tar.gz";
    fs::create_directories(data / "posters");
    auto db = tivel::sqlite::Database::Open((data / "tivel.db").string());
    if (!db || !db->Exec("CREATE TABLE meta(version INTEGER NOT NULL); INSERT INTO meta VALUES(7);")) std::abort();
    db->Close();
    WriteFileOrDie((data / "config.json").string(), "{\"port\":1,\"media_root\":\"/old\"}");
    WriteFileOrDie((data / "posters/old.jpg").string(), "old poster");
    pristine = snapshot(data);
  }

  // Puts the data directory back as it was before the previous input.
  void reset() {
    if (!dirty) return;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename() != "posters") fs::remove_all(e.path());
    }
    fs::remove_all(data / "posters");
    fs::create_directories(data / "posters");
    for (const auto& [rel, content] : pristine) {
      if (content.starts_with("f:")) WriteFileOrDie((data / rel).string(), std::string_view(content).substr(2));
    }
    dirty = false;
  }
};

// Restores the gzip-compressed archive `gz` into `f`'s data directory and
// checks the properties above.
inline void RestoreAndCheck(Fixture& f, const std::string& gz) {
  WriteFileOrDie(f.archive.string(), gz);

  tivel::RestoreOptions options;
  options.maxDecompressed = 1 << 20;
  options.maxDeclared = 1 << 19;
  const auto result = tivel::Restore(f.data.string(), f.archive.string(), options);
  const std::string what = result ? "restored" : "refused: " + result.error().message;

  // Nothing beside the data directory and the archive.
  std::set<std::string> around;
  for (const auto& e : fs::directory_iterator(f.base)) around.insert(e.path().filename().string());
  FUZZ_CHECK((around == std::set<std::string>{"data", "in.tar.gz"}), what);

  bool kept = false;
  const auto after = snapshot(f.data, &kept);
  for (const auto& [rel, _] : after) FUZZ_CHECK(!rel.starts_with("restore-stage-"), what + ": left " + rel);
  f.dirty = result.has_value() || kept;
  if (!result) {
    FUZZ_CHECK(after == f.pristine, what);
    return;
  }

  const auto archived = entries(gz);
  auto config = archived.find("config.json");
  FUZZ_CHECK(config != archived.end(), what);
  FUZZ_CHECK(after.at("config.json") == "f:" + config->second, what + ": config " + Quoted(after.at("config.json")));
  for (const auto& [name, content] : archived) {
    if (!name.starts_with("posters/")) continue;
    const std::string file = name.substr(8);
    const bool poster = file.ends_with(".jpg") && file.find('/') == std::string::npos &&
                        content.size() <= std::size_t{10} * 1024 * 1024;
    auto it = after.find(name);
    if (poster) {
      FUZZ_CHECK(it != after.end() && it->second == "f:" + content, what + ": poster " + name);
    } else {
      FUZZ_CHECK(it == after.end(), what + ": kept a file that is no poster: " + name);
    }
  }
  auto db = tivel::sqlite::Database::Open((f.data / "tivel.db").string(), 0);
  FUZZ_CHECK(db.has_value(), what);
  FUZZ_CHECK(db->QueryInt("SELECT version FROM meta") == tivel::store::kSchemaVersion, what);
  FUZZ_CHECK(db->QueryInt("SELECT count(*) FROM sessions") == 0, what);
  // Nothing the archive brought can run later (only this version's own
  // trigger is there, word for word), and it holds what an empty database
  // of this version holds, object for object.
  FUZZ_CHECK(code(*db) == code(fresh()), what + ": code differs from this version's");
  FUZZ_CHECK(objects(*db) == objects(fresh()), what + ": objects differ from this version's schema");
  db->Close();
}

}  // namespace tivel::fuzz
