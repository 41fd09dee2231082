#include "library/sidecar.hpp"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "store/config.hpp"
#include "sys/unique_fd.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// What one element's text may hold; a plot is a paragraph or two.
constexpr std::size_t kMaxText = 64 * 1024;

struct Reader {
  XML_Parser parser = nullptr;
  int depth = 0;
  std::string error;
  Sidecar out;
  bool any = false;         // an entry element was seen
  bool inEntry = false;     // inside an entry element (depth 2)
  std::string field;        // the entry's child being read (depth 3), empty otherwise
  std::string text;
  std::string kindSeen;     // the first entry element's name

  void stop(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

int toInt(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s.size() > 6) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Texts of one line: a sidecar's line breaks inside a title or genre are
// layout, not content.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : TrimSpace(s)) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return out;
}

void takeField(Reader& r) {
  SidecarEntry& e = r.out.entries.back();
  const std::string& f = r.field;
  if (f == "title") {
    e.title = oneLine(r.text);
  } else if (f == "showtitle") {
    e.showTitle = oneLine(r.text);
  } else if (f == "season") {
    e.season = toInt(r.text);
  } else if (f == "episode") {
    e.episode = toInt(r.text);
  } else if (f == "plot" || (f == "outline" && e.plot.empty())) {
    e.plot = std::string(TrimSpace(r.text));
  } else if (f == "year") {
    if (const int y = toInt(r.text); y > 0) e.year = y;
  } else if ((f == "premiered" || f == "aired") && e.year == 0) {
    const std::string_view t = TrimSpace(r.text);
    if (t.size() >= 4) {
      if (const int y = toInt(t.substr(0, 4)); y > 0) e.year = y;
    }
  } else if (f == "mpaa") {
    e.rating = oneLine(r.text);
  } else if (f == "genre") {
    // One element may name several: "Drama / Comedia".
    std::string_view rest = r.text;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string g = oneLine(rest.substr(0, slash));
      if (!g.empty()) e.genres.push_back(g);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& r = *static_cast<Reader*>(data);
  if (++r.depth > kMaxSidecarDepth) return r.stop("el .nfo anida demasiado");
  const std::string_view n(name);
  if (r.depth == 2) {
    // The wrapper's children: the described items.
    Sidecar::Kind kind;
    if (n == "episodedetails") {
      kind = Sidecar::Kind::Episode;
    } else if (n == "movie") {
      kind = Sidecar::Kind::Movie;
    } else if (n == "tvshow") {
      kind = Sidecar::Kind::Show;
    } else {
      return;
    }
    // Only episodes come several to a file.
    if (r.any && (kind != r.out.kind || kind != Sidecar::Kind::Episode)) return;
    r.out.kind = kind;
    r.any = true;
    r.inEntry = true;
    r.out.entries.emplace_back();
  } else if (r.depth == 3 && r.inEntry) {
    r.field = n;
    r.text.clear();
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& r = *static_cast<Reader*>(data);
  if (r.depth == 3 && r.inEntry && !r.field.empty()) {
    takeField(r);
    r.field.clear();
  } else if (r.depth == 2) {
    r.inEntry = false;
  }
  --r.depth;
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto& r = *static_cast<Reader*>(data);
  if (r.field.empty() || r.depth != 3) return;
  if (r.text.size() + static_cast<std::size_t>(len) > kMaxText) return;
  r.text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reader*>(data)->stop("el .nfo declara un DOCTYPE o entidades");
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->stop("el .nfo declara un DOCTYPE o entidades");
}

// The text without its byte-order mark and its XML declarations, which
// could not stand inside the wrapper the reader puts around the items.
std::string withoutDeclarations(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find("<?xml");
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    const auto end = text.find("?>", at);
    if (end == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(end + 2);
  }
  out.append(text);
  return out;
}

}  // namespace

Result<Sidecar> ParseSidecar(std::string_view text) {
  if (text.size() > kMaxSidecarBytes) return Fail(ErrorKind::Invalid, "el .nfo es demasiado grande");
  // Declarations are refused before parsing: inside the wrapper the parser
  // would call them a syntax error, and the reason would be lost.
  if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
    return Fail(ErrorKind::Invalid, "el .nfo declara un DOCTYPE o entidades");
  // Several <episodedetails> follow each other in the file of a file with
  // several episodes: one wrapper makes them one document. Whatever follows
  // the items (a scraper's URL) is then text of the wrapper.
  const std::string doc = "<nfo>" + withoutDeclarations(text) + "</nfo>";

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                     &XML_ParserFree);
  if (!parser) return Fail("sin memoria para leer el .nfo");
  Reader r;
  r.parser = parser.get();
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(r.parser, onText);
  XML_SetStartDoctypeDeclHandler(r.parser, onDoctype);
  XML_SetEntityDeclHandler(r.parser, onEntity);
  // No external entity or DTD is ever fetched.
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status = XML_Parse(r.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  if (!r.error.empty()) return Fail(ErrorKind::Invalid, r.error);
  if (status != XML_STATUS_OK) {
    return Fail(ErrorKind::Invalid, std::string("el .nfo no es XML válido: ") +
                                        XML_ErrorString(XML_GetErrorCode(r.parser)) + " (línea " +
                                        std::to_string(XML_GetCurrentLineNumber(r.parser)) + ")");
  }
  if (!r.any) return Fail(ErrorKind::Invalid, "el .nfo no describe un episodio, una película ni una serie");
  return std::move(r.out);
}

Result<Sidecar> ReadSidecar(const std::string& mediaRoot, const std::string& path) {
  auto safe = SafePath(mediaRoot, path);
  if (!safe) return std::unexpected(safe.error());
  sys::UniqueFd fd(::open(safe->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(SysError("open " + *safe, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(SysError("stat " + *safe, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrorKind::Invalid, "el .nfo no es un archivo");
  if (static_cast<std::size_t>(st.st_size) > kMaxSidecarBytes)
    return Fail(ErrorKind::Invalid, "el .nfo es demasiado grande");
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read " + *safe, errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A file that grows while read is held to the same bound.
    if (text.size() > kMaxSidecarBytes) return Fail(ErrorKind::Invalid, "el .nfo es demasiado grande");
  }
  return ParseSidecar(text);
}

}  // namespace tivel
