#pragma once
// The kinds of activity-log entries and the entries as read back. A kind is
// a value inside the program and text only in the database and in JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tivel {

enum class EventKind {
  Start,            // a channel was started
  Stop,             // a channel was stopped by request
  Error,            // a desired channel failed to start at service start
  FfmpegError,      // an encoder attempt failed
  WatchdogRestart,  // the worker retries after a failed attempt
  BadFile,          // a playlist entry was marked bad
  CircuitOpen,      // the worker gave up after too many quick failures
  AllBad,           // the worker gave up: every entry is marked bad
  Transcode,        // a copy-mode file is transcoded instead
  EncoderLeftover,  // encoders of an earlier run were killed at start
  LiveSpace,        // the continuous stream's copies moved to memory or were skipped
  Overload,         // the host stopped (or started again) keeping real time
  ChannelSave,
  ChannelDelete,
  Bulk,
  Category,
  Settings,
  Backup,
  BackupError,
  Import,
  EncoderBroken,  // the encoder failed its own check: no file is blamed while it does
  EncoderOk,      // the encoder passes its check again
  FileMissing,    // a playlist entry's file does not exist: skipped, not counted
  FileBack,       // a missing entry's file exists again
  Retry,          // a channel the worker gave up on is started again by itself
  Rescan,  // a rescan of a channel's folders changed its playlist
};

// The stored text of `kind`: a short lower-case word ("watchdog_restart").
std::string_view EventText(EventKind kind);
// The kind stored as `text`; nullopt for a text this program never writes
// (a row from a restored archive of another version, say).
std::optional<EventKind> ParseEventKind(std::string_view text);

// One activity-log row as stored.
struct StoredEvent {
  std::string At;  // UTC, RFC 3339 with whole seconds and "Z"
  std::int64_t ChannelId = 0;
  std::string Kind;  // the stored text, passed on to clients as it is
  std::string Message;
};

}  // namespace tivel
