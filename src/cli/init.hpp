#pragma once
#include <cstdio>

#include "cli/options.hpp"
#include "util/error.hpp"

namespace tivel {

class Store;

// First set-up: refuses when an administrator exists ("ya inicializado"),
// validates the options ("opciones inválidas"), reads the password line from
// `in`, writes config.json and inserts the administrator with a bcrypt hash.
// When `in` is a terminal the password is asked for on standard error and
// typed twice without echo ("las contraseñas no coinciden" when the two
// differ); the terminal's settings come back on every exit, a Ctrl-C
// included. Main thread only.
Result<> RunInit(Store& store, const Options& options, std::FILE* in);

// bcrypt ($2b$, cost 12) of `password`.
Result<std::string> HashPassword(std::string_view password);

}  // namespace tivel
