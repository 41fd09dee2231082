// The restart circuit as a value: which failures count toward it.
#include "engine/circuit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tivel {
namespace {

using namespace std::chrono_literals;

// One event of a worker: a failed attempt of `entry` after `elapsed`, or
// (entry nullptr) a file played to its end.
struct Step {
  const char* entry;
  std::chrono::seconds elapsed;
  int count;  // what Failed returns; ignored for a success
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"one entry failing again and again counts on", {{"a", 1s, 1}, {"a", 2s, 2}, {"a", 0s, 3}, {"a", 5s, 4}}},
    // Two damaged files of three, two failures each: never more than two.
    {"entries marked bad one after another start anew",
     {{"a", 1s, 1}, {"a", 1s, 2}, {"b", 1s, 1}, {"b", 1s, 2}, {"c", 1s, 1}}},
    {"coming back to an entry after another one starts anew", {{"a", 1s, 1}, {"b", 1s, 1}, {"a", 1s, 1}}},
    {"a file played to its end clears the count", {{"a", 1s, 1}, {"a", 1s, 2}, {nullptr, 0s, 0}, {"a", 1s, 1}}},
    {"an attempt that ran past the reset starts anew",
     {{"a", 1s, 1}, {"a", 1s, 2}, {"a", 61s, 1}, {"a", 60s, 2}, {"a", 0s, 3}}},
};

TEST(RestartCircuit, OnlyFailuresOfOneEntryInARowCount) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RestartCircuit circuit;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.entry == nullptr) {
        circuit.Succeeded();
        continue;
      }
      EXPECT_EQ(circuit.Failed(s.entry, s.elapsed), s.count) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace tivel
