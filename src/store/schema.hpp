#pragma once
// The store's schema: the tables of the product's database and the steps that
// bring a database written by an earlier release up to the current version.
// The store applies it at every opening; a restore applies it to an archive's
// database before it replaces ours, and compares what it finds against what
// it creates on an empty one.
#include "sqlite/database.hpp"
#include "util/error.hpp"

namespace tivel::store {

// The version this build writes into `meta`.
inline constexpr int kSchemaVersion = 3;

// Creates what is missing and migrates a database of an earlier version (or
// one that has no `meta` row yet: a fresh file, or tables written by hand) to
// kSchemaVersion, each step in one transaction. Applying it again changes
// nothing. A database of a later version is refused with
// "esquema más nuevo que esta versión". Leaves foreign keys enforced on the
// connection. Call it on a connection nothing else is using.
Result<> ApplySchema(sqlite::Database& db);

// The schema version a database holds: 0 when it has no `meta` row.
Result<int> SchemaVersion(sqlite::Database& db);

}  // namespace tivel::store
