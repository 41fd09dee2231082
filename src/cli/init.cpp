#include "cli/init.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "store/store.hpp"
#include "util/text.hpp"

namespace tivel {

namespace {

// Reads one line including its newline; end of input before a newline is an
// error, as a partial line is not a password the user confirmed.
Result<std::string> ReadLine(std::FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return std::unexpected(SysError("read standard input", errno));
      return Fail("EOF");
    }
    line += static_cast<char>(c);
    if (c == '\n') return line;
  }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt))
    return std::unexpected(SysError("crypt_gensalt", errno));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* hash = crypt_r(pw.c_str(), salt, data.get());
  if (!hash || hash[0] == '*') return Fail("bcrypt: no se pudo calcular el hash");
  return std::string(hash);
}

Result<> RunInit(Store& store, const Options& options, std::FILE* in) {
  auto users = store.UserCount();
  if (!users) return std::unexpected(users.error());
  if (*users > 0) return Fail("ya inicializado");
  if (options.Port < 1 || options.Port > 65535 || options.MediaRoot.empty() || options.MediaRoot.front() != '/' ||
      TrimSpace(options.Admin).empty())
    return Fail("opciones inválidas");

  auto line = ReadLine(in);
  if (!line) return std::unexpected(line.error());
  std::string password = std::move(*line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.size() < 12 || password.size() > 72) return Fail("contraseña de 12 a 72 bytes requerida");

  auto hash = HashPassword(password);
  if (!hash) return std::unexpected(hash.error());

  Config config;
  config.Port = options.Port;
  config.MediaRoot = options.MediaRoot;
  if (auto r = SaveConfig(store.Data(), config); !r) return r;

  return store.AddUser(options.Admin, *hash);
}

}  // namespace tivel
