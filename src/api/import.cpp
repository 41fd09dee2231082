// Import of a foreign channel database over the API: an upload that is kept
// for 30 minutes under a token and previewed, and its confirmation, which
// re-reads the file, applies it and may start the new channels.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/importer.hpp"
#include "api/api.hpp"
#include "store/store.hpp"
#include "sys/fs.hpp"
#include "sys/unique_fd.hpp"
#include "util/text.hpp"

namespace tivel::http {

namespace {

constexpr std::size_t kMaxDatabase = 32 * 1024 * 1024;
constexpr std::string_view kSQLiteMagic = "SQLite format 3";
constexpr auto kPreviewLifetime = std::chrono::seconds(1800);
constexpr int kMaxActivePreviews = 4;

// Standard Base64 (RFC 4648 alphabet, padding required); line breaks are
// skipped. nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4];
  int n = 0;
  int pad = 0;
  for (char ch : in) {
    if (ch == '\r' || ch == '\n') continue;
    if (pad > 0 && ch != '=') return std::nullopt;  // data after padding
    if (ch == '=') {
      // Padding may fill only the last one or two places of a quantum.
      if (n < 2) return std::nullopt;
      ++pad;
      quad[n++] = 0;
    } else {
      const int v = table[static_cast<unsigned char>(ch)];
      if (v < 0) return std::nullopt;
      quad[n++] = v;
    }
    if (n == 4) {
      const std::uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>(bits >> 16);
      if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
      if (pad < 1) out += static_cast<char>(bits & 0xff);
      n = 0;
      if (pad > 0) pad = 3;  // nothing but line breaks may follow
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

bool expired(const struct stat& st) {
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::chrono::system_clock::now() - mtime > kPreviewLifetime;
}

// Deletes expired preview files of the data directory and counts the others.
int sweepPreviews(const std::string& data) {
  int active = 0;
  DIR* d = ::opendir(data.c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("import-") || !name.ends_with(".db") || name.size() < 10) continue;
    const std::string path = data + "/" + std::string(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (expired(st)) {
      ::unlink(path.c_str());
    } else {
      ++active;
    }
  }
  ::closedir(d);
  return active;
}

Result<> writePrivate(const std::string& path, std::string_view bytes) {
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(SysError("open " + path, errno));
  auto written = sys::WriteAll(fd.Get(), bytes, "write " + path);
  if (written) written = fd.Close("close " + path);
  if (!written) ::unlink(path.c_str());
  return written;
}

void importPreview(Server& s, const Request& req, Response& res) {
  if (req.BodyTooLarge() || req.Body().size() > kMaxImportBody) {
    fail(res, 400, "Carga inválida");
    return;
  }
  std::string database;
  {
    // The first JSON value of the body; what follows it is not looked at.
    // Parsed straight from memory: uploads are tens of megabytes.
    nlohmann::json parsed;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(parsed, false);
    const auto body = req.Body();
    const bool ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sax,
                                              nlohmann::json::input_format_t::json, false);
    const nlohmann::json* value = ok && !sax.is_errored() ? &parsed : nullptr;
    if (!value || !value->is_object()) {
      fail(res, 400, "Carga inválida");
      return;
    }
    for (const auto& [key, v] : value->items()) {
      if (AsciiLower(key) != "database" || v.is_null()) continue;
      if (!v.is_string()) {
        fail(res, 400, "Carga inválida");
        return;
      }
      database = v.get<std::string>();
    }
  }
  auto bytes = decodeBase64(database);
  database.clear();
  if (!bytes || bytes->size() > kMaxDatabase || bytes->size() < kSQLiteMagic.size() ||
      std::string_view(*bytes).substr(0, kSQLiteMagic.size()) != kSQLiteMagic) {
    fail(res, 400, "SQLite inválido o mayor de 32 MiB");
    return;
  }

  std::lock_guard lock(s.imports);
  if (sweepPreviews(s.store.Data()) >= kMaxActivePreviews) {
    fail(res, 429, "Máximo de vistas previas activas; confirme una o espere 30 minutos");
    return;
  }
  const std::string token = NewToken();
  const std::string path = ImportFile(s.store, token);
  if (auto r = writePrivate(path, *bytes); !r) {
    fail(res, r.error());
    return;
  }
  auto preview = ReadImport(path, s.config.MediaRoot);
  if (!preview) {
    ::unlink(path.c_str());
    fail(res, 400, preview.error().message);
    return;
  }
  preview->Token = token;
  jsonOut(res, ToJson(*preview));
}

void importConfirm(Server& s, const Request& req, Response& res) {
  std::lock_guard lock(s.imports);
  std::string token;
  bool start = false;
  if (!decode(res, req, {{"token", &token}, {"start", &start}})) return;

  const std::string path = ImportFile(s.store, token);
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || expired(st)) {
    fail(res, 400, "Vista previa vencida");
    return;
  }
  // Paths are resolved anew: files may have appeared or gone since the
  // preview.
  auto preview = ReadImport(path, s.config.MediaRoot);
  if (!preview) {
    fail(res, 400, preview.error().message);
    return;
  }
  // Channels are written and started under the lock of every other
  // channel change, imports' own lock before it.
  std::lock_guard changes(s.mut);
  auto ids = ApplyImportChannels(s.store, *preview);
  if (!ids) {
    fail(res, 400, ids.error().message);
    return;
  }
  ::unlink(path.c_str());

  json::Value messages = json::Value::array();
  int started = 0;
  if (start) {
    for (std::size_t i = 0; i < ids->size() && i < preview->Channels.size(); ++i) {
      const Channel& ch = preview->Channels[i];
      const bool playable = std::any_of(ch.Videos.begin(), ch.Videos.end(), [](const Video& v) { return !v.Bad; });
      if (!playable) {
        messages.push_back(ch.Name + ": pendiente de rutas");
        continue;
      }
      if (auto r = s.manager.Start((*ids)[i]); !r) {
        messages.push_back(ch.Name + ": " + r.error().message);
      } else {
        ++started;
      }
    }
  }
  json::Value body = json::Value::object();
  body["ok"] = true;
  body["imported"] = ids->size();
  body["start_requested"] = started;
  body["messages"] = std::move(messages);
  jsonOut(res, body);
}

}  // namespace

void RegisterImportRoutes(Server& s, Routes& routes) {
  // The one body larger than the usual JSON: a whole database uploaded.
  routes.api.Handle("POST /api/import/preview", [&s](const Request& req, Response& res) { importPreview(s, req, res); },
                    RouteOptions{.body = {.limit = kMaxImportBody, .guarded = true}});
  routes.api.Handle("POST /api/import/confirm", [&s](const Request& req, Response& res) { importConfirm(s, req, res); });
}

}  // namespace tivel::http
