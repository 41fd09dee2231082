#pragma once
// Import of the channels of a foreign channel database: a read-only preview
// that re-resolves every video path against the local media root, and the
// application of a preview in one transaction.
#include <cstdint>
#include <string>
#include <vector>

#include "store/records.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tivel {

class Store;

// What an import would add. Channels carry their foreign id, poster empty,
// mode "copy", not desired; videos carry the resolved path (or the foreign
// one, marked bad, when it could not be resolved).
struct ImportPreview {
  std::vector<std::string> Categories;
  std::vector<Channel> Channels;
  std::vector<std::string> Warnings;  // at most 100 path warnings, then the fixed notice
  std::string Token;                  // set by the preview endpoint only
  int AvailableVideos = 0;
  int MissingVideos = 0;
  int AdjustedPaths = 0;
  int StartableChannels = 0;
};

// The preview in its JSON form (lists always written, `token` only when set).
json::Value ToJson(const ImportPreview& preview);

// Bounds of one read of a foreign database.
struct ImportLimits {
  // Work the SQLite engine may spend on the foreign file (virtual machine
  // instructions). A view can yield rows without end, and the statements
  // sort their rows, so the work is capped instead of trusting row counts.
  // The default is about ten seconds of one core, far above what the
  // largest accepted library (2000 channels of 10000 videos) needs.
  std::int64_t maxInstructions = std::int64_t{1'000'000'000};
};

// Reads the foreign database at `source` (opened read-only and immutable,
// with untrusted schema features off) and builds the preview, resolving each
// video path under `mediaRoot`. Nothing is written anywhere. Errors: the
// SQLite error for an unopenable file, the "esquema no compatible: ..."
// messages, a row-reading error, "demasiados canales; dividir importación",
// "playlist demasiado grande", "base de datos importada demasiado costosa de
// leer; dividir importación" past the work limit. Any thread.
Result<ImportPreview> ReadImport(const std::string& source, const std::string& mediaRoot,
                                 const ImportLimits& limits = {});

// Resolves a foreign video path that must already name a file inside the
// media root: symbolic links are followed and, where a path element does not
// exist as written, its letter case is repaired when exactly one entry of the
// directory matches under Unicode case folding. Returns the resolved
// absolute path or an error ("fuera de la raíz de medios", "ruta inexistente
// o ambigua", "ruta fuera de medios", "no es un video regular", or the file
// system's text).
Result<std::string> resolveImportedPath(const std::string& mediaRoot, const std::string& path);

// Inserts the preview's categories (existing names keep their place) and
// channels with their playlists in one transaction, then records the
// "import" event. Returns the new channel ids in preview order. Any invalid
// channel name or category fails the whole import with "nombre importado
// inválido"; a database error likewise leaves nothing behind.
Result<std::vector<std::int64_t>> ApplyImportChannels(Store& store, const ImportPreview& preview);

// The file that keeps an uploaded database between preview and
// confirmation: <data>/import-<token>.db, or "" for a token that is not 64
// characters long or contains "/", "\" or ".".
std::string ImportFile(const Store& store, const std::string& token);

}  // namespace tivel
