// The verdict on whether the host keeps real time: which mixes of channel
// paces and load make it overloaded, one log line per change, the minute of
// recovery before the warning goes, and paces of ended encoders forgotten.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/realtime.hpp"

namespace tivel {
namespace {

using namespace std::chrono_literals;
using Steady = RealTime::Steady;

TEST(RealTime, WhichPacesAndLoadsMakeTheHostOverloaded) {
  struct Case {
    const char* name;
    std::vector<double> paces;
    double load;
    bool overloaded;
    int behind;
  } const kCases[] = {
      {"all in time", {1.0, 1.01, 0.99, 1.2}, 1.5, false, 0},
      {"one slow among many", {1.0, 1.0, 0.6, 1.0}, 1.5, false, 1},
      {"two slow", {1.0, 0.9, 0.6, 1.0}, 1.5, true, 2},
      {"the only channel slow", {0.8}, 0.5, true, 1},
      {"just under the mark", {0.949, 0.949, 1.0}, 1, true, 2},
      {"at the mark", {0.95, 0.95, 1.0}, 1, false, 0},
      {"no channel, light load", {}, 1, false, 0},
      {"no channel, heavy load", {}, 4.5, true, 0},
  };
  for (const auto& c : kCases) {
    RealTime rt;
    auto now = Steady::now();
    for (std::size_t i = 0; i < c.paces.size(); ++i) rt.Note(static_cast<std::int64_t>(i + 1), c.paces[i], now);
    rt.Evaluate(now, c.load);
    // A first look never warns: it must hold for the confirmation span.
    EXPECT_FALSE(rt.Current().overloaded) << c.name;
    now += RealTime::kConfirm;
    for (std::size_t i = 0; i < c.paces.size(); ++i) rt.Note(static_cast<std::int64_t>(i + 1), c.paces[i], now);
    rt.Evaluate(now, c.load);
    const auto v = rt.Current();
    EXPECT_EQ(v.overloaded, c.overloaded) << c.name;
    EXPECT_EQ(v.behind, c.behind) << c.name;
    EXPECT_EQ(v.measured, static_cast<int>(c.paces.size())) << c.name;
    EXPECT_EQ(v.warning.empty(), !c.overloaded) << c.name;
  }
}

TEST(RealTime, SaysSoOncePerEpisodeAndRecoversAfterAMinuteInTime) {
  RealTime rt;
  auto t = Steady::now();
  // The first channels measured are all behind; the others follow.
  rt.Note(1, 0.6, t);
  EXPECT_FALSE(rt.Evaluate(t, 23.5));
  t += 5s;
  for (std::int64_t id = 1; id <= 50; ++id) rt.Note(id, id == 7 ? 0.57 : 0.6, t);
  EXPECT_FALSE(rt.Evaluate(t, 23.5));
  t += 5s;
  auto said = rt.Evaluate(t, 23.5);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said,
            "El servidor no da abasto: 50 de 50 canales van por detrás del tiempo real (el más lento al 57 %); "
            "carga de 23,5 por procesador");
  // Checks of every channel renew the verdict without another line.
  for (int i = 0; i < 20; ++i) {
    t += 2s;
    rt.Note(i % 50 + 1, 0.6, t);
    EXPECT_FALSE(rt.Evaluate(t, 23.5));
  }
  // Back in time: the warning stays for a minute, then goes with one line.
  for (std::int64_t id = 1; id <= 50; ++id) rt.Note(id, 1.0, t);
  EXPECT_FALSE(rt.Evaluate(t, 1.0));
  EXPECT_TRUE(rt.Current().overloaded);
  t += 59s;
  for (std::int64_t id = 1; id <= 50; ++id) rt.Note(id, 1.0, t);
  EXPECT_FALSE(rt.Evaluate(t, 1.0));
  EXPECT_TRUE(rt.Current().overloaded);
  t += 2s;
  for (std::int64_t id = 1; id <= 50; ++id) rt.Note(id, 1.0, t);
  said = rt.Evaluate(t, 1.0);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "El servidor vuelve a dar abasto: todos los canales al ritmo del tiempo real");
  EXPECT_FALSE(rt.Current().overloaded);
  EXPECT_EQ(rt.Current().warning, "");
}

TEST(RealTime, PacesOfEndedOrSilentEncodersAreForgotten) {
  RealTime rt;
  auto t = Steady::now();
  rt.Note(1, 0.5, t);
  rt.Note(2, 0.5, t);
  rt.Note(3, 1.0, t);
  rt.Evaluate(t, 0);
  EXPECT_EQ(rt.Current().behind, 2);
  EXPECT_EQ(rt.Current().measured, 3);
  rt.Forget(1);
  rt.Evaluate(t, 0);
  EXPECT_EQ(rt.Current().behind, 1);
  EXPECT_EQ(rt.Current().measured, 2);
  // A pace not renewed for a minute and a half no longer counts.
  t += RealTime::kFresh + 1s;
  rt.Note(3, 1.0, t);
  rt.Evaluate(t, 0);
  EXPECT_EQ(rt.Current().measured, 1);
  EXPECT_EQ(rt.Current().behind, 0);
  // Nonsense from a broken progress line is ignored.
  rt.Note(4, -1, t);
  rt.Note(5, std::numeric_limits<double>::quiet_NaN(), t);
  rt.Evaluate(t, 0);
  EXPECT_EQ(rt.Current().measured, 1);
}

}  // namespace
}  // namespace tivel
