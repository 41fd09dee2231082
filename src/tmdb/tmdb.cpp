/*
 * Turns panel requests into TMDB calls and their outcomes into a Reply. Search and TestCredential
 * go through tmdbFetch, which classifies the stored credential, has tmdbRequest build the URL and
 * headers, calls HttpGet and translates the status. StorePoster takes its own route: it validates
 * and escapes the image path, downloads without a credential, checks the bytes and writes them
 * under a name derived from the path. Input is checked before the network is used, and the
 * functions share no mutable state.
 */
#include "tmdb/tmdb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sys/fs.hpp"
#include "tmdb/http_get.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace tivel::tmdb {

namespace {

constexpr std::size_t kMaxAnswer = 2 * 1024 * 1024;
constexpr std::size_t kMaxImage = 5 * 1024 * 1024;
// Counted in bytes, so an accented letter in UTF-8 uses two.
constexpr std::size_t kMaxQuery = 200;

constexpr std::string_view kNoKey =
    "La clave TMDB no está guardada. Ve a Configuración, introdúcela y pulsa Guardar configuración.";
constexpr std::string_view kBadCredential = "Credencial TMDB inválida";
constexpr std::string_view kUnreachable =
    "El servidor no pudo conectar con TMDB. Comprueba su acceso a Internet/DNS o vuelve a probar.";
constexpr std::string_view kInvalidAnswer = "TMDB devolvió una respuesta inválida";
constexpr std::string_view kRejected =
    "TMDB rechazó la credencial. Usa la API key v3 o el API Read Access Token y guarda la configuración.";
constexpr std::string_view kLimited = "TMDB ha limitado las consultas; espera unos segundos y reintenta.";
constexpr std::string_view kTemporary = "TMDB devolvió un error temporal. Vuelve a probar.";

Reply failure(int status, std::string_view message) { return Reply{status, std::string(message), {}}; }

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Control characters would split or end a header line.
bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, UTF-8 bytes would be negative without this cast and be taken for
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Form encoding of one query key or value: unreserved bytes stay, the blank
// becomes "+", everything else is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 "é a" becomes "%C3%A9+a".
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// The image path as it goes into the URL. Valid escapes are kept and bytes
// that may not appear raw in a URL path are escaped; a "%" without two hex
// digits or a control character cannot be put into a URL at all.
bool pathForURL(std::string_view path, std::string& out) {
  // Appends to `out` as it goes, so after a false return `out` may hold the part before the bad
  // byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == '%') {
      // The two digits stay in the input and are copied as plain bytes by the next two rounds, so
      // "%2f" comes out unchanged. A cut-off "%4" at the end fails the length test before an index
      // runs past the view.
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
      out.push_back('%');
      continue;
    }
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(b)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return true;
}

}  // namespace

const Endpoints& DefaultEndpoints() {
  // Built once, even when several threads call first; later changes to the environment have no
  // effect.
  static const Endpoints endpoints{envOr("TIVEL_TMDB_API_URL", "https://api.themoviedb.org/3/"),
                                   envOr("TIVEL_TMDB_IMAGE_URL", "https://image.tmdb.org/t/p/")};
  return endpoints;
}

std::string ImageOrigin(const Endpoints& endpoints) {
  const std::string& u = endpoints.image;
  const auto scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  const auto pathStart = u.find('/', scheme + 3);
  return pathStart == std::string::npos ? u : u.substr(0, pathStart);
}

Credential ClassifyCredential(std::string_view stored) {
  std::string_view v = TrimSpace(stored);
  // The size test protects v[6]. Trimming has already removed trailing blanks, so a lone "Bearer"
  // has 6 characters and is kept as the token itself.
  if (v.size() >= 7 && AsciiLower(v.substr(0, 6)) == "bearer" && v[6] == ' ') v = TrimSpace(v.substr(7));
  const bool key = v.size() == 32 && std::all_of(v.begin(), v.end(), isHex);
  return Credential{key, std::string(v)};
}

bool tmdbRequest(const Credential& credential, const Endpoints& endpoints, std::string_view path,
                 std::vector<std::pair<std::string, std::string>> params, Request& out) {
  // An API key needs no such check: ClassifyCredential sets apiKey for hexadecimal digits alone,
  // and the key goes into the query, not a header.
  if (!credential.apiKey && !headerSafe(credential.value)) return false;
  params.emplace_back("language", "es-ES");
  if (credential.apiKey) params.emplace_back("api_key", credential.value);
  // Sorting follows the last parameter added, so a key search for "dune" gives api_key, language,
  // query. Parameters with equal names keep the order they were passed in.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  out.url = endpoints.api + std::string(path) + "?" + query;
  out.headers = {"Accept: application/json"};
  if (!credential.apiKey) out.headers.push_back("Authorization: Bearer " + credential.value);
  return true;
}

Reply tmdbFetch(std::string_view storedKey, std::string_view path,
                std::vector<std::pair<std::string, std::string>> params, bool test, std::stop_token stop,
                const Endpoints& endpoints) {
  if (TrimSpace(storedKey).empty()) return failure(400, kNoKey);
  Request request;
  if (!tmdbRequest(ClassifyCredential(storedKey), endpoints, path, std::move(params), request)) {
    return failure(400, kBadCredential);
  }
  GetOptions options;
  options.headers = request.headers;
  options.maxBody = kMaxAnswer;
  auto answer = HttpGet(request.url, options, std::move(stop));
  // Every HttpGet error ends here, a cancellation included, so callers cannot tell a stop from a
  // network failure.
  if (!answer) return failure(502, kUnreachable);
  switch (answer->status) {
    case 200:
      // accept checks the syntax without building a document; the body is then passed on byte for
      // byte. An oversize body is cut after maxBody + 1 bytes, hence the separate flag.
      if (answer->readError || answer->oversize || !nlohmann::json::accept(answer->body)) {
        return failure(502, kInvalidAnswer);
      }
      if (test) return Reply{};
      return Reply{200, {}, std::move(answer->body)};
    // Reported as 400 rather than under TMDB's own status.
    case 401:
    case 403:
      return failure(400, kRejected);
    case 429:
      return failure(429, kLimited);
    // Also takes 3xx answers, as redirects are not followed, and 404.
    default:
      return failure(502, kTemporary);
  }
}

Reply Search(std::string_view storedKey, std::string_view q, std::stop_token stop, const Endpoints& endpoints) {
  const std::string_view text = TrimSpace(q);
  if (text.empty()) return failure(400, "Escribe el nombre de una película o serie");
  // Measured after trimming, so surrounding blanks do not count towards the limit.
  if (text.size() > kMaxQuery) return failure(400, "Búsqueda demasiado larga");
  return tmdbFetch(storedKey, "search/multi", {{"query", std::string(text)}}, false, std::move(stop), endpoints);
}

Reply TestCredential(std::string_view storedKey, std::stop_token stop, const Endpoints& endpoints) {
  return tmdbFetch(storedKey, "configuration", {}, true, std::move(stop), endpoints);
}

bool ValidPosterPath(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && path.find('/', 1) == std::string_view::npos &&
         path.ends_with(".jpg") && path.find_first_of("?#") == std::string_view::npos;
}

bool ValidPosterFile(std::string_view file) {
  // A slash would lead out of a single directory, and a NUL would cut the name short in a C
  // string.
  return file.find('/') == std::string_view::npos && file.find('\0') == std::string_view::npos &&
         file.ends_with(".jpg") && file != "." && file != "..";
}

// Hashes the path as given, before escaping. The same path maps to the same file, so a repeated
// download replaces it, and no character of the path reaches the file name.
std::string PosterFileName(std::string_view path) { return Sha256Hex(path) + ".jpg"; }

Reply StorePoster(const std::string& dataDir, std::string_view path, std::stop_token stop,
                  const Endpoints& endpoints) {
  std::string escaped;
  if (!ValidPosterPath(path) || !pathForURL(path, escaped)) return failure(400, "Ruta TMDB inválida");
  GetOptions options;
  options.maxBody = kMaxImage;
  auto answer = HttpGet(endpoints.image + "w500" + escaped, options, std::move(stop));
  if (!answer || answer->status != 200) return failure(502, "Poster no disponible");
  const std::string& bytes = answer->body;
  // Content sniffing classifies data as image/jpeg exactly when it begins
  // with FF D8 FF; no earlier rule of the sniffing table matches those bytes.
  const bool jpeg = bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                    static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
  // The first bytes of a truncated or oversize image still look like a JPEG, so both flags are
  // tested too. Nothing is written before this point.
  if (answer->readError || answer->oversize || !jpeg) return failure(400, "Imagen inválida");
  const std::string name = PosterFileName(path);
  const std::string file = (std::filesystem::path(dataDir) / "posters" / name).string();
  if (auto written = sys::WriteFileAtomic(file, bytes); !written) return failure(500, written.error().message);
  return Reply{200, {}, "/posters/" + name};
}

}  // namespace tivel::tmdb
