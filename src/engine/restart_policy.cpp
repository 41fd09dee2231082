/*
 * Keeps a worker's place in its playlist and decides what each outcome costs. Next finds a
 * playable entry, Judge words a failure and settles who is to blame, and then either OnFileFailed
 * or OnHostFault gives the wait. File failures go through the circuit, while host faults share one
 * step counter with the checks made before an attempt. OnPlayed clears both.
 */
#include "engine/restart_policy.hpp"

#include <algorithm>

#include "store/settings.hpp"

namespace tivel {

std::string RestartPolicy::BadReason(std::string_view failure) {
  struct Cause {
    std::string_view starts;  // how the failure's text begins, or ends when `atEnd`
    bool atEnd;
    std::string_view reason;
  };
  // The first match wins, so the signal entry must stand before the shorter "FFmpeg exit:", which
  // would also match it.
  static constexpr Cause kCauses[] = {
      {"FFmpeg exit: signal", false, "FFmpeg se interrumpió al reproducirlo"},
      {"FFmpeg exit:", false, "FFmpeg no pudo leerlo ni convertirlo (vea el registro de actividad)"},
      {"FFmpeg terminó sin reproducción suficiente", false, "Termina nada más empezar: no hay nada que reproducir"},
      {"watchdog:", false, "La reproducción se queda parada: el archivo no avanza (¿dañado o en un disco lento?)"},
      {"ruta fuera de medios", false, "Está fuera de la carpeta de medios"},
      {"proceso duplicado", false, "Otro proceso escribía en el canal al empezar"},
      {"procesos duplicados", false, "Otro proceso escribía en el canal"},
      {": Permission denied", true, "Sin permiso para leer el archivo"},
      {": No such file or directory", true, std::string_view(kMissing)},
  };
  for (const auto& c : kCauses)
    if (c.atEnd ? failure.ends_with(c.starts) : failure.starts_with(c.starts)) return std::string(c.reason);
  return "No se pudo reproducir (vea el registro de actividad)";
}

RestartPolicy::Limits RestartPolicy::LimitsOf(const Settings& settings) {
  return {.maxRestarts = settings.MaxRestarts, .fileFailures = settings.FileFailures, .skipBad = settings.SkipBad};
}

std::expected<std::size_t, RestartPolicy::GiveUp> RestartPolicy::Next(const std::vector<Video>& videos) {
  const std::size_t n = videos.size();
  for (std::size_t k = 0; k < n; ++k) {
    // The position only grows, so it is reduced by the current length: 7 in a list of 3 is entry
    // 1. An empty list never gets here.
    const std::size_t index = position_ % n;
    if (!videos[index].Bad && !videos[index].Missing) return index;
    ++position_;
  }
  return std::unexpected(GiveUp{ChannelState::BadFile, EventKind::AllBad, NothingPlayable(videos), true});
}

std::string RestartPolicy::NothingPlayable(const std::vector<Video>& videos) {
  // An entry both missing and bad counts only as bad, so the two numbers in the text do not
  // overlap.
  const auto missing = std::ranges::count_if(videos, [](const Video& v) { return v.Missing && !v.Bad; });
  if (missing == 0) return std::string(kAllBad);
  const auto bad = std::ranges::count_if(videos, &Video::Bad);
  std::string text = "Ningún archivo se puede reproducir: ";
  text += missing == 1 ? "1 no se encuentra" : std::to_string(missing) + " no se encuentran";
  if (bad > 0) text += bad == 1 ? " y 1 está marcado como problemático" : " y " + std::to_string(bad) + " están marcados como problemáticos";
  return text;
}

std::optional<RestartPolicy::HostWait> RestartPolicy::OnHostCheck(const std::optional<std::string>& problem) {
  if (!problem) {
    // Clearing this lets the same problem be recorded again if it returns. The step counter stays
    // until a file plays to its end.
    waitingFor_.clear();
    return std::nullopt;
  }
  HostWait wait{*problem + std::string(kNotCounted)};
  // Must compare before the next line overwrites the remembered text, or no wait would be
  // recorded.
  wait.record = wait.text != waitingFor_;
  waitingFor_ = wait.text;
  wait.delay = nextHostWait();
  return wait;
}

void RestartPolicy::OnPlayed() {
  ++position_;
  circuit_.Succeeded();
  hostFaults_ = 0;
}

RestartPolicy::Failure RestartPolicy::Judge(std::string_view message, bool hostFault, bool diskFull,
                                            const std::optional<std::string>& hostProblem) {
  Failure failure{std::string(message), hostFault};
  if (diskFull) {
    failure.text = std::string(kDiskFull) + "; " + failure.text;
    failure.hostFault = true;
  } else if (!hostFault && hostProblem) {
    // The encoder or the media went away while it played.
    failure.text = *hostProblem + "; " + failure.text;
    failure.hostFault = true;
  }
  // Added last, so it ends the text whichever way the host came to be blamed.
  if (failure.hostFault) failure.text += kNotCounted;
  return failure;
}

RestartPolicy::Decision RestartPolicy::OnFileFailed(std::string_view path, Duration elapsed, int storedFailures,
                                                    const Limits& limits) {
  const int consecutive = circuit_.Failed(path, elapsed);
  Decision decision;
  // Decided before the circuit, so the entry is marked and passed even when this same failure
  // makes the worker give up.
  if (storedFailures >= limits.fileFailures && limits.skipBad) {
    decision.markBad = true;
    ++position_;
  }
  // With maxRestarts at 3, counts 1 to 3 wait 1, 2 and 3 seconds, and a count of 4 gives up.
  if (consecutive > limits.maxRestarts) {
    decision.giveUp = GiveUp{ChannelState::Stalled, EventKind::CircuitOpen, std::string(kCircuitOpen), false};
    return decision;
  }
  decision.delay = std::chrono::seconds(consecutive);
  return decision;
}

RestartPolicy::Decision RestartPolicy::OnHostFault() {
  // Neither the file nor the channel is at fault: no count, no circuit;
  // the wait grows while the host does not recover.
  return Decision{.delay = nextHostWait()};
}

RestartPolicy::Duration RestartPolicy::nextHostWait() {
  // Capped at kHostSteps: a backoff of 2 seconds gives 2, 4 and so on up to 12, then stays at 12.
  hostFaults_ = std::min(hostFaults_ + 1, kHostSteps);
  return hostBackoff_ * hostFaults_;
}

}  // namespace tivel
