#pragma once
// Turns a database this build wrote back into one of schema version 1, the
// last release before channels had numbers, folders and an order: what an
// old installation or archive holds. Its channels keep their ids and
// playlists. (Its id column keeps AUTOINCREMENT, which version 1 did not
// have; nothing read from version 1 depends on it.)
#include <string_view>

namespace tivel::testing {

inline constexpr std::string_view kBackToVersion1 =
    "DROP TABLE loudness; ALTER TABLE channels DROP COLUMN profile; ALTER TABLE channels DROP COLUMN languages;"
    "ALTER TABLE channels DROP COLUMN subtitles; ALTER TABLE channels DROP COLUMN loudness;"
    "ALTER TABLE channels DROP COLUMN logo;"
    "DROP TRIGGER channel_number_next; DROP INDEX channel_number; DROP TABLE media;"
    "ALTER TABLE channels DROP COLUMN number; ALTER TABLE channels DROP COLUMN sources;"
    "ALTER TABLE channels DROP COLUMN play_order;"
    "ALTER TABLE videos DROP COLUMN missing; ALTER TABLE videos DROP COLUMN reason;"
    "UPDATE meta SET version=1;";

}  // namespace tivel::testing
