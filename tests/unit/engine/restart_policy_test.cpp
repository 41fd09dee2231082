// The worker's restart policy as a value: scripted runs of a worker's turns
// and what the policy must answer at each, with the texts as recorded.
#include "engine/restart_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/settings.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kBackoff = 100ms;
constexpr const char* kCircuitText = "Límite de reinicios consecutivos alcanzado; intervención manual requerida";
constexpr const char* kAllBadText = "Todos los archivos están marcados como problemáticos";
constexpr const char* kNotCountedText = " (fallo del sistema: no cuenta contra el archivo)";

// What the worker tells the policy in one turn.
enum class Told {
  Next,        // asks for the entry to play
  MoveTo,      // the timeline puts the next start at `index`
  Played,      // the current entry played to its end
  FileFailed,  // the current entry failed after `elapsed`; the store counts `stored`
  HostFault,   // an attempt failed through the host's fault
  HostDown,    // the look before an attempt found `problem`
  HostUp,      // the look before an attempt found the host ready
};

// What the policy answers a failed attempt.
enum class Then { Retry, MarkAndRetry, CircuitOpen, MarkAndCircuitOpen };

struct Step {
  Told told;
  char entry = 0;  // Next: the entry expected, 0 when every one is marked bad
  std::size_t index = 0;
  std::chrono::seconds elapsed{};
  int stored = 0;
  const char* problem = nullptr;
  Then then = Then::Retry;
  milliseconds delay{};  // the wait expected, also of HostFault and HostDown
  bool record = false;   // HostDown: whether the wait is recorded as an event
};

constexpr Step next(char entry) { return {.told = Told::Next, .entry = entry}; }
constexpr Step moveTo(std::size_t index) { return {.told = Told::MoveTo, .index = index}; }
constexpr Step played() { return {.told = Told::Played}; }
constexpr Step failed(std::chrono::seconds elapsed, int stored, Then then, milliseconds delay = {}) {
  return {.told = Told::FileFailed, .elapsed = elapsed, .stored = stored, .then = then, .delay = delay};
}
constexpr Step hostFault(milliseconds delay) { return {.told = Told::HostFault, .delay = delay}; }
constexpr Step hostDown(const char* problem, bool record, milliseconds delay) {
  return {.told = Told::HostDown, .problem = problem, .delay = delay, .record = record};
}
constexpr Step hostUp() { return {.told = Told::HostUp}; }

struct Case {
  const char* name;
  // The playlist: one entry per letter, stored as "/m/<letter>".
  const char* playlist;
  int maxRestarts, fileFailures;
  bool skipBad;
  std::span<const Step> steps;
  // Whether a file marked bad reads as bad afterwards (false: the store
  // failed to write the mark).
  bool marksShow = true;
};

using T = Then;

// Two damaged files of three, two failures each, are four quick restarts in
// a row, yet the third still plays.
constexpr Step kDamagedSkipped[] = {
    next('a'), failed(1s, 1, T::Retry, 1s), next('a'), failed(1s, 2, T::MarkAndRetry, 2s),
    next('b'), failed(1s, 1, T::Retry, 1s), next('b'), failed(1s, 2, T::MarkAndRetry, 2s),
    next('c'), played(),                    next('c'),
};
constexpr Step kNeverMarked[] = {
    next('a'), failed(1s, 1, T::Retry, 1s), next('a'), failed(0s, 2, T::Retry, 2s),
    next('a'), failed(5s, 3, T::Retry, 3s), next('a'), failed(1s, 4, T::CircuitOpen),
};
constexpr Step kSkippingOff[] = {
    next('a'), failed(1s, 1, T::Retry, 1s), next('a'), failed(1s, 2, T::Retry, 2s),
    next('a'), failed(1s, 3, T::CircuitOpen),
};
constexpr Step kMarkedAsItOpens[] = {
    next('a'),
    failed(1s, 1, T::Retry, 1s),
    next('a'),
    failed(1s, 2, T::MarkAndCircuitOpen),
};
constexpr Step kAllMarked[] = {
    next('a'), failed(1s, 1, T::MarkAndRetry, 1s), next('b'), failed(1s, 1, T::MarkAndRetry, 1s), next(0),
};
// Only failures in a row count: a file played to its end and an attempt
// that ran past the circuit's reset begin again at one second.
constexpr Step kCountStartsAnew[] = {
    next('a'), failed(1s, 1, T::Retry, 1s), failed(1s, 2, T::Retry, 2s), played(),
    next('a'), failed(1s, 1, T::Retry, 1s), failed(61s, 2, T::Retry, 1s), failed(0s, 3, T::Retry, 2s),
};
// The host's faults neither count nor break the file's failures in a row.
constexpr Step kHostSteps[] = {
    next('a'),         failed(1s, 1, T::Retry, 1s), hostFault(100ms), hostFault(200ms), hostFault(300ms),
    hostFault(400ms),  hostFault(500ms),            hostFault(600ms), hostFault(600ms), next('a'),
    failed(1s, 2, T::Retry, 2s), played(),          hostFault(100ms),
};
// A long wait for the host is one event per cause. Its steps are shared with
// the faults after an attempt and only a file played to its end resets them.
constexpr Step kHostWaits[] = {
    hostDown("codificador no disponible: /usr/bin/ffmpeg: No such file or directory", true, 100ms),
    hostDown("codificador no disponible: /usr/bin/ffmpeg: No such file or directory", false, 200ms),
    hostDown("carpeta de medios vacía (¿disco sin montar?): /media", true, 300ms),
    hostUp(),
    next('a'),
    hostFault(400ms),
    hostDown("carpeta de medios vacía (¿disco sin montar?): /media", true, 500ms),
    hostUp(),
    next('a'),
    played(),
    hostDown("carpeta de medios vacía (¿disco sin montar?): /media", true, 100ms),
    hostUp(),
    next('b'),
};
// A clock channel's timeline may point at an entry marked bad.
constexpr Step kTimeline[] = {
    next('a'), failed(1s, 1, T::MarkAndRetry, 1s), moveTo(0), next('b'), played(),
    moveTo(2), next('c'), played(), next('b'),
};

// The store may fail to write a mark: the worker moves on all the same.
constexpr Step kMarkLost[] = {
    next('a'), failed(1s, 1, T::MarkAndRetry, 1s), next('b'), failed(1s, 1, T::MarkAndRetry, 1s), next('a'),
};

constexpr Case kCases[] = {
    {"damaged entries are skipped one after another", "abc", 3, 2, true, kDamagedSkipped},
    {"an entry never marked bad opens the circuit", "ab", 3, 10, true, kNeverMarked},
    {"without skipping no count marks a file", "ab", 2, 1, false, kSkippingOff},
    {"an entry marked as the circuit opens", "ab", 1, 2, true, kMarkedAsItOpens},
    {"every entry marked bad ends the channel", "ab", 3, 1, true, kAllMarked},
    {"the count starts anew", "a", 3, 10, true, kCountStartsAnew},
    {"faults of the host wait a step longer each", "a", 3, 10, true, kHostSteps},
    {"the host is waited for before an attempt", "ab", 3, 2, true, kHostWaits},
    {"the timeline's start moves past bad entries", "abc", 3, 1, true, kTimeline},
    {"a mark the store lost still moves on", "ab", 3, 1, true, kMarkLost, false},
};

void expectGaveUp(const RestartPolicy::GiveUp& why, bool circuit) {
  if (circuit) {
    EXPECT_EQ(why.state, ChannelState::Stalled);
    EXPECT_EQ(why.event, EventKind::CircuitOpen);
    EXPECT_EQ(why.reason, kCircuitText);
    EXPECT_FALSE(why.showReason);  // the failure that opened it stays shown
  } else {
    EXPECT_EQ(why.state, ChannelState::BadFile);
    EXPECT_EQ(why.event, EventKind::AllBad);
    EXPECT_EQ(why.reason, kAllBadText);
    EXPECT_TRUE(why.showReason);
  }
}

TEST(RestartPolicy, AnswersEveryTurnOfAWorker) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Video> videos;
    for (const char* p = c.playlist; *p != 0; ++p) videos.push_back(Video{.Path = std::string("/m/") + *p});
    Settings settings;
    settings.MaxRestarts = c.maxRestarts;
    settings.FileFailures = c.fileFailures;
    settings.SkipBad = c.skipBad;
    const auto limits = RestartPolicy::LimitsOf(settings);

    RestartPolicy policy(kBackoff);
    std::optional<std::size_t> current;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      switch (s.told) {
        case Told::Next: {
          const auto got = policy.Next(videos);
          if (s.entry == 0) {
            ASSERT_FALSE(got.has_value());
            expectGaveUp(got.error(), false);
            break;
          }
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(videos[*got].Path, std::string("/m/") + s.entry);
          EXPECT_EQ(policy.Position() % videos.size(), *got);
          current = *got;
          break;
        }
        case Told::MoveTo:
          policy.MoveTo(s.index);
          break;
        case Told::Played:
          policy.OnPlayed();
          break;
        case Told::FileFailed: {
          ASSERT_TRUE(current.has_value());
          const std::string path = videos[*current].Path;
          const auto d = policy.OnFileFailed(path, s.elapsed, s.stored, limits);
          const bool marks = s.then == Then::MarkAndRetry || s.then == Then::MarkAndCircuitOpen;
          const bool opens = s.then == Then::CircuitOpen || s.then == Then::MarkAndCircuitOpen;
          EXPECT_EQ(d.markBad, marks);
          ASSERT_EQ(d.giveUp.has_value(), opens);
          if (opens) {
            expectGaveUp(*d.giveUp, true);
          } else {
            EXPECT_EQ(d.delay, s.delay);
          }
          // What the store does with the mark: the next read shows it.
          if (d.markBad && c.marksShow)
            for (auto& v : videos)
              if (v.Path == path) v.Bad = true;
          break;
        }
        case Told::HostFault: {
          const auto d = policy.OnHostFault();
          EXPECT_FALSE(d.markBad);
          EXPECT_FALSE(d.giveUp.has_value());
          EXPECT_EQ(d.delay, s.delay);
          break;
        }
        case Told::HostDown: {
          const auto wait = policy.OnHostCheck(std::string(s.problem));
          ASSERT_TRUE(wait.has_value());
          EXPECT_EQ(wait->text, std::string(s.problem) + kNotCountedText);
          EXPECT_EQ(wait->record, s.record);
          EXPECT_EQ(wait->delay, s.delay);
          break;
        }
        case Told::HostUp:
          EXPECT_FALSE(policy.OnHostCheck(std::nullopt).has_value());
          break;
      }
    }
  }
}

struct JudgeCase {
  const char* name;
  const char* message;
  bool hostFault;
  bool diskFull;
  const char* hostProblem;  // nullptr: the host shows none
  const char* text;
  bool blamesHost;
};

constexpr JudgeCase kJudgeCases[] = {
    {"a file's own failure is recorded as it came", "FFmpeg exit: exit status 1; boom\n", false, false, nullptr,
     "FFmpeg exit: exit status 1; boom\n", false},
    {"the attempt blamed the host", "/usr/bin/ffmpeg: Too many open files", true, false, nullptr,
     "/usr/bin/ffmpeg: Too many open files (fallo del sistema: no cuenta contra el archivo)", true},
    {"the attempt's own cause is not overwritten by the host's", "/usr/bin/ffmpeg: Too many open files", true, false,
     "carpeta de medios vacía (¿disco sin montar?): /media",
     "/usr/bin/ffmpeg: Too many open files (fallo del sistema: no cuenta contra el archivo)", true},
    {"a full disk is named first", "watchdog: salida HLS o tiempo de reproducción sin avance", false, true, nullptr,
     "No queda espacio en el disco; watchdog: salida HLS o tiempo de reproducción sin avance"
     " (fallo del sistema: no cuenta contra el archivo)",
     true},
    {"a full disk along with the attempt's host fault", "hilo: Resource temporarily unavailable", true, true, nullptr,
     "No queda espacio en el disco; hilo: Resource temporarily unavailable"
     " (fallo del sistema: no cuenta contra el archivo)",
     true},
    {"a full disk goes before a missing encoder", "FFmpeg exit: signal 9; ", false, true,
     "codificador no disponible: /usr/bin/ffmpeg: No such file or directory",
     "No queda espacio en el disco; FFmpeg exit: signal 9;  (fallo del sistema: no cuenta contra el archivo)", true},
    {"the encoder gone while it played", "FFmpeg exit: signal 9; ", false, false,
     "codificador no disponible: /usr/bin/ffmpeg: No such file or directory",
     "codificador no disponible: /usr/bin/ffmpeg: No such file or directory; FFmpeg exit: signal 9; "
     " (fallo del sistema: no cuenta contra el archivo)",
     true},
};

TEST(RestartPolicy, JudgesWhoPaysForAFailureAndNamesTheCause) {
  for (const auto& c : kJudgeCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> problem = c.hostProblem ? std::optional<std::string>(c.hostProblem) : std::nullopt;
    const auto failure = RestartPolicy::Judge(c.message, c.hostFault, c.diskFull, problem);
    EXPECT_EQ(failure.text, c.text);
    EXPECT_EQ(failure.hostFault, c.blamesHost);
  }
}

}  // namespace
}  // namespace tivel

namespace tivel {
namespace {

Video entry(const char* path, bool bad, bool missing) {
  Video v;
  v.Path = path;
  v.Bad = bad;
  v.Missing = missing;
  return v;
}

// Entries whose files are not there are passed over like bad ones, and
// when nothing is left the give-up says how many are missing.
TEST(RestartPolicy, MissingEntriesArePassedOverAndNamedWhenNothingIsLeft) {
  RestartPolicy policy(kBackoff);
  std::vector<Video> videos{entry("/m/a", false, true), entry("/m/b", false, false), entry("/m/c", true, false)};
  auto first = policy.Next(videos);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1u);
  policy.Skip();  // b turned out to be missing as well
  videos[1].Missing = true;
  auto none = policy.Next(videos);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().state, ChannelState::BadFile);
  EXPECT_EQ(none.error().event, EventKind::AllBad);
  EXPECT_EQ(none.error().reason, "Ningún archivo se puede reproducir: 2 no se encuentran y 1 está marcado como problemático");

  struct Case {
    std::vector<Video> videos;
    const char* said;
  };
  const Case kCases[] = {
      {{entry("/m/a", true, false), entry("/m/b", true, false)}, kAllBadText},
      {{entry("/m/a", false, true)}, "Ningún archivo se puede reproducir: 1 no se encuentra"},
      // Bad and missing at once counts as bad: its mark outlives its return.
      {{entry("/m/a", true, true), entry("/m/b", false, true)},
       "Ningún archivo se puede reproducir: 1 no se encuentra y 1 está marcado como problemático"},
      {{entry("/m/a", true, false), entry("/m/b", true, false), entry("/m/c", false, true)},
       "Ningún archivo se puede reproducir: 1 no se encuentra y 2 están marcados como problemáticos"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RestartPolicy::NothingPlayable(c.videos), c.said);
}

// What the editor says of an entry marked bad, from the failure that marked
// it: Spanish, never the encoder's own words.
TEST(RestartPolicy, BadReasonsAreSaidInTheUsersWords) {
  struct Case {
    const char* failure;
    const char* reason;
  };
  const Case kCases[] = {
      {"FFmpeg exit: exit status 1; moov atom not found", "FFmpeg no pudo leerlo ni convertirlo (vea el registro de actividad)"},
      {"FFmpeg exit: signal: segmentation fault; ", "FFmpeg se interrumpió al reproducirlo"},
      {"FFmpeg terminó sin reproducción suficiente", "Termina nada más empezar: no hay nada que reproducir"},
      {"watchdog: salida HLS o tiempo de reproducción sin avance; Error while decoding",
       "La reproducción se queda parada: el archivo no avanza (¿dañado o en un disco lento?)"},
      {"ruta fuera de medios", "Está fuera de la carpeta de medios"},
      {"open /m/a.mkv: Permission denied", "Sin permiso para leer el archivo"},
      {"lstat /m/b.mp4: No such file or directory", RestartPolicy::kMissing.data()},
      {"procesos duplicados del canal eliminados", "Otro proceso escribía en el canal"},
      {"something nobody foresaw", "No se pudo reproducir (vea el registro de actividad)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RestartPolicy::BadReason(c.failure), c.reason) << c.failure;
}

}  // namespace
}  // namespace tivel
