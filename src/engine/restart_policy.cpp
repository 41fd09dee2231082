#include "engine/restart_policy.hpp"

#include <algorithm>

#include "store/settings.hpp"

namespace tivel {

RestartPolicy::Limits RestartPolicy::LimitsOf(const Settings& settings) {
  return {.maxRestarts = settings.MaxRestarts, .fileFailures = settings.FileFailures, .skipBad = settings.SkipBad};
}

std::expected<std::size_t, RestartPolicy::GiveUp> RestartPolicy::Next(const std::vector<Video>& videos) {
  const std::size_t n = videos.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t index = position_ % n;
    if (!videos[index].Bad) return index;
    ++position_;
  }
  return std::unexpected(GiveUp{ChannelState::BadFile, EventKind::AllBad, kAllBad, true});
}

std::optional<RestartPolicy::HostWait> RestartPolicy::OnHostCheck(const std::optional<std::string>& problem) {
  if (!problem) {
    waitingFor_.clear();
    return std::nullopt;
  }
  HostWait wait{*problem + std::string(kNotCounted)};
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
  if (failure.hostFault) failure.text += kNotCounted;
  return failure;
}

RestartPolicy::Decision RestartPolicy::OnFileFailed(std::string_view path, Duration elapsed, int storedFailures,
                                                    const Limits& limits) {
  const int consecutive = circuit_.Failed(path, elapsed);
  Decision decision;
  if (storedFailures >= limits.fileFailures && limits.skipBad) {
    decision.markBad = true;
    ++position_;
  }
  if (consecutive > limits.maxRestarts) {
    decision.giveUp = GiveUp{ChannelState::Stalled, EventKind::CircuitOpen, kCircuitOpen, false};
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
  hostFaults_ = std::min(hostFaults_ + 1, kHostSteps);
  return hostBackoff_ * hostFaults_;
}

}  // namespace tivel
