// Backup archives over the API: listing with the next due time, creation,
// download, deletion and the command line an operator runs to restore.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "backup/backups.hpp"
#include "api/api.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace tivel::http {

namespace {

constexpr std::string_view kRestoreMessage =
    "Ejecute en el servidor. La restauración detiene el servicio, valida el backup y conserva una copia previa.";
// The trailing space separates the script from the quoted path that restoreBackup appends.
constexpr std::string_view kRestoreScript = "sudo /opt/tivel-247/restore.sh ";

// `text` as one literal argument of a POSIX shell: single-quoted, each
// single quote written as close-quote, escaped quote, open-quote.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside POSIX single quotes, so the quoting has to stop and start
    // again around this character: a'b becomes 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// `text` as a double-quoted string: a backslash before `"` and `\`,
// escapes for control characters and for bytes that are not valid UTF-8.
std::string QuoteHeaderValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and c >> 4 stays a valid index
    // into kHex even where char is signed.
    const auto c = static_cast<unsigned char>(text[i]);
    // Length of a valid UTF-8 sequence starting here, or 0.
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xf4) {
      // Leads 0xc0 and 0xc1 could only begin overlong forms and those above 0xf4 lie past
      // U+10FFFF, so the range test leaves them at len 0, like a stray continuation byte.
      const std::size_t want = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      // A sequence cut off by the end of the text keeps len 0, and text[i + k] stays in range.
      if (i + want <= text.size()) {
        // The mask strips the length bits of the lead byte. For é, bytes c3 a9, 0xc3 & 0x1f is 3,
        // and (3 << 6) | 0x29 gives 0xe9.
        cp = c & (want == 2 ? 0x1f : want == 3 ? 0x0f : 0x07);
        len = want;
        for (std::size_t k = 1; k < want; ++k) {
          const auto cc = static_cast<unsigned char>(text[i + k]);
          if ((cc & 0xc0) != 0x80) {
            len = 0;
            break;
          }
          cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) len = 0;
        if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) len = 0;
      }
    }
    // Only one byte is escaped and skipped, so decoding resumes at the very next one: bytes e2 41
    // give \xe2 followed by A.
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (cp < 0xa0) {
      // C1 control characters.
      out += "\\u00";
      out += kHex[(cp >> 4) & 15];
      out += kHex[cp & 15];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// A path without a slash comes back whole; one ending in a slash gives an empty string.
std::string lastElement(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A failed List is not reported: the answer then carries an empty items array and still the next
// due time.
void backupsList(Server& s, Response& res) {
  json::Value items = json::Value::array();
  if (auto list = s.backups.List()) {
    for (const auto& b : *list) {
      json::Value o = json::Value::object();
      o["name"] = b.Name;
      o["size"] = b.Size;
      o["at"] = Rfc3339Local(b.Created);
      items.push_back(std::move(o));
    }
  }
  json::Value body = json::Value::object();
  body["items"] = std::move(items);
  body["next"] = Rfc3339Local(s.backups.Next());
  jsonOut(res, body);
}

void backupCreate(Server& s, Response& res) {
  auto name = s.backups.Create();
  if (!name) {
    fail(res, name.error());
    return;
  }
  json::Value body = json::Value::object();
  body["name"] = *name;
  jsonOut(res, body);
}

void downloadBackup(Server& s, const Request& req, Response& res) {
  auto path = BackupPath(s.store, std::string(req.Param("name")));
  if (!path) {
    fail(res, 404, path.error().message);
    return;
  }
  // The name comes from the resolved path, not from the request, and is quoted so that a quote or
  // line break in it cannot end the value early.
  res.Set("Content-Disposition", "attachment; filename=" + QuoteHeaderValue(lastElement(*path)));
  res.Set("Content-Type", "application/gzip");
  serveFile(req, res, *path);
}

void deleteBackup(Server& s, const Request& req, Response& res) {
  auto path = BackupPath(s.store, std::string(req.Param("name")));
  if (!path) {
    fail(res, 400, path.error().message);
    return;
  }
  // Any failure of unlink is answered with 400, a file already gone included.
  if (::unlink(path->c_str()) != 0) {
    fail(res, 400, SysError("remove " + *path, errno).message);
    return;
  }
  json::Value body = json::Value::object();
  body["ok"] = true;
  jsonOut(res, body);
}

void restoreBackup(Server& s, const Request& req, Response& res) {
  auto path = BackupPath(s.store, std::string(req.Param("name")));
  if (!path) {
    fail(res, 400, path.error().message);
    return;
  }
  json::Value body = json::Value::object();
  body["message"] = kRestoreMessage;
  // Quoting keeps a path with spaces or shell characters a single argument when the operator
  // pastes the line.
  body["command"] = std::string(kRestoreScript) + ShellQuote(*path);
  jsonOut(res, body);
}

}  // namespace

// The handlers keep `s` by reference, so the Server must outlive the router they are registered
// in.
void RegisterBackupRoutes(Server& s, Routes& routes) {
  routes.api.Handle("GET /api/backups", [&s](const Request&, Response& res) { backupsList(s, res); });
  routes.api.Handle("POST /api/backups", [&s](const Request&, Response& res) { backupCreate(s, res); });
  routes.api.Handle("GET /api/backups/{name}",
                    [&s](const Request& req, Response& res) { downloadBackup(s, req, res); });
  routes.api.Handle("DELETE /api/backups/{name}",
                    [&s](const Request& req, Response& res) { deleteBackup(s, req, res); });
  routes.api.Handle("POST /api/backups/{name}/restore",
                    [&s](const Request& req, Response& res) { restoreBackup(s, req, res); });
}

}  // namespace tivel::http
