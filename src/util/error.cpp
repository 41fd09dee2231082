#include "util/error.hpp"

#include <string.h>

namespace tivel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Error SysError(std::string_view what, int err) { return Error{std::string(what) + ": " + ErrnoText(err)}; }

}  // namespace tivel
