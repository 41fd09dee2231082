#pragma once
// Percent-decoding and path cleaning of request targets.
#include <optional>
#include <string>
#include <string_view>

namespace tivel::http {

// Decodes %XX escapes of a path; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes and '+' as a blank; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes a decoded path for a Location header (keeps '/').
std::string PathEscape(std::string_view s);
// The canonical form of an absolute path: no empty, "." or ".." segments,
// a trailing "/" kept when the path had one (and is not just "/").
std::string CleanPath(std::string_view p);

}  // namespace tivel::http
