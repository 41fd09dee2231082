#pragma once
// The panel's files, built into the executable.
#include <string_view>
#include <vector>

namespace tivel::http {

struct WebFile {
  std::string_view name;  // its URL path without the leading "/": "index.html", "js/shell.js", ...
  std::string_view data;
};

// Every embedded file; index.html is always present.
const std::vector<WebFile>& WebFiles();

}  // namespace tivel::http
