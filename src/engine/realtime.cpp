#include "engine/realtime.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tivel {

void RealTime::Note(std::int64_t id, double pace, Steady::time_point now) {
  if (!std::isfinite(pace) || pace < 0) return;
  std::lock_guard lk(mu_);
  paces_[id] = Pace{pace, now};
}

void RealTime::Forget(std::int64_t id) {
  std::lock_guard lk(mu_);
  paces_.erase(id);
}

RealTime::Verdict RealTime::judge(Steady::time_point now, double load) {
  Verdict v;
  v.load = std::isfinite(load) ? load : 0;
  for (auto it = paces_.begin(); it != paces_.end();) {
    if (now - it->second.at > kFresh) {
      it = paces_.erase(it);
      continue;
    }
    ++v.measured;
    if (it->second.pace < kBehind) ++v.behind;
    v.slowest = std::min(v.slowest, it->second.pace);
    ++it;
  }
  // One slow channel among many is its own business (a file that decodes
  // slowly); several at once, or the only ones there are, is the host.
  v.overloaded = v.behind >= 2 || (v.behind >= 1 && v.behind == v.measured) || v.load > kLoadLimit;
  return v;
}

std::optional<std::string> RealTime::Evaluate(Steady::time_point now, double load) {
  std::lock_guard lk(mu_);
  Verdict v = judge(now, load);
  const bool was = current_.overloaded;
  std::optional<std::string> said;
  if (v.overloaded && !was) {
    if (!troubleSince_) troubleSince_ = now;
    if (now - *troubleSince_ < kConfirm) {
      v.overloaded = false;
    } else {
      troubleSince_.reset();
      v.warning = OverloadWarning(v);
      said = v.warning;
    }
  } else if (v.overloaded) {
    soundSince_.reset();
    v.warning = OverloadWarning(v);
  } else if (!was) {
    troubleSince_.reset();
  } else {
    // Stay in overload until the host has kept real time for a while, so
    // that a host at the edge of its capacity does not fill the log.
    if (!soundSince_) soundSince_ = now;
    if (now - *soundSince_ < kRecovery) {
      v.overloaded = true;
      v.warning = current_.warning;
    } else {
      soundSince_.reset();
      said = "El servidor vuelve a dar abasto: todos los canales al ritmo del tiempo real";
    }
  }
  current_ = std::move(v);
  return said;
}

RealTime::Verdict RealTime::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::string OverloadWarning(const RealTime::Verdict& v) {
  std::string text = "El servidor no da abasto: ";
  if (v.behind > 0) {
    text += fmt::format("{} de {} canales van por detrás del tiempo real (el más lento al {} %)", v.behind,
                        v.measured, std::lround(v.slowest * 100));
    if (v.load > RealTime::kLoadLimit) text += "; ";
  }
  if (v.load > RealTime::kLoadLimit) {
    std::string load = fmt::format("{:.1f}", v.load);
    std::replace(load.begin(), load.end(), '.', ',');
    text += "carga de " + load + " por procesador";
  }
  return text;
}

}  // namespace tivel
