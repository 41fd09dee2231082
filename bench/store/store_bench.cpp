// Channels() against a raw sqlite3_step loop over the same rows, in one run,
// alternating twice, and SaveChannel of a 10 000-video playlist. Prints the
// read ratio (CPU time, both rounds summed) at the end.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "store/store.hpp"

namespace {

using tivel::Channel;
using tivel::Store;
using tivel::Video;

// A temporary store of 200 channels with 500 videos each, shared by the benchmarks and deleted
// with its directory at the end.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  Fixture() {
    std::string templ = "/tmp/tivel-bench-XXXXXX";
    dir = ::mkdtemp(templ.data());
    store = std::move(*Store::Open(dir.string()));
    for (int c = 0; c < 200; ++c) {
      Channel ch;
      ch.Name = "Canal " + std::to_string(c);
      ch.Category = "Cine";
      for (int v = 0; v < 500; ++v)
        ch.Videos.push_back(Video{0, "/media/serie/temporada/episodio-" + std::to_string(v) + ".mkv", 1421.5, 0, 0, false});
      // A store with channels missing would make the ratio meaningless, so a failed save ends the
      // program.
      if (!store->SaveChannel(ch)) std::abort();
    }
  }
  ~Fixture() {
    // The store goes first, so the database is closed while its files still exist.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Builds the fixture on the first call and destroys it at program exit. The benchmarks call it
// before their timed loop, so filling the store is never measured.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// What the store does, written directly against the C API with nothing
// around it: the same two queries per channel, rows copied into the same
// records.
std::vector<Channel> RawChannels(sqlite3* db) {
  // The channel query is finished before the video queries begin, which lets one statement
  // variable serve both.
  std::vector<Channel> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id,name,category,poster,mode,desired FROM channels ORDER BY id", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    Channel c;
    c.ID = sqlite3_column_int64(st, 0);
    // SQLite's text pointer is valid only until the next step or finalize, so the assignment to a
    // std::string must copy it here. The cast is needed because SQLite returns unsigned
    // characters.
    c.Name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    c.Category = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    c.Poster = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    c.Mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
    c.Desired = sqlite3_column_int64(st, 5) != 0;
    out.push_back(std::move(c));
  }
  sqlite3_finalize(st);
  for (auto& c : out) {
    // Prepared again for each channel, so the baseline pays for compiling this query 200 times per
    // call.
    sqlite3_prepare_v2(db, "SELECT id,path,duration,position,failures,bad FROM videos WHERE channel_id=? ORDER BY position,id",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, c.ID);
    while (sqlite3_step(st) == SQLITE_ROW) {
      Video v;
      v.ID = sqlite3_column_int64(st, 0);
      v.Path = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      v.Duration = sqlite3_column_double(st, 2);
      v.Position = sqlite3_column_int(st, 3);
      v.Failures = sqlite3_column_int(st, 4);
      v.Bad = sqlite3_column_int64(st, 5) != 0;
      // The channel's length is the sum over its videos: 500 of 1421.5 s make 710750 s.
      c.Duration += v.Duration;
      c.Videos.push_back(std::move(v));
    }
    sqlite3_finalize(st);
  }
  return out;
}

// Sums filled by RatioReporter and read in main once the benchmarks have finished.
double g_store_ns = 0, g_raw_ns = 0;

void BM_StoreChannels(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto all = f.store->Channels();
    // Keeps the optimiser from dropping a result that nothing reads.
    benchmark::DoNotOptimize(all);
  }
}

void BM_RawChannels(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    // The connection is taken inside the loop, so the raw figure carries the cost of locking too.
    auto conn = f.store->Lock();
    auto all = RawChannels(conn->Handle());
    benchmark::DoNotOptimize(all);
  }
}

// Each iteration leaves another 10 000 videos in the shared store. It must therefore be registered
// after the read benchmarks, whose row count would otherwise grow.
void BM_SaveChannel10000(benchmark::State& state) {
  auto& f = Shared();
  Channel ch;
  ch.Name = "Grande";
  for (int v = 0; v < 10000; ++v)
    ch.Videos.push_back(Video{0, "/media/grande/clip-" + std::to_string(v) + ".mp4", 60, 0, 0, false});
  for (auto _ : state) {
    // SaveChannel writes the new id into ch. Setting it back to 0 makes each iteration store a new
    // channel instead of updating the last one.
    ch.ID = 0;
    if (!f.store->SaveChannel(ch)) state.SkipWithError("save failed");
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // CPU time: the machine is shared, wall time carries other loads.
      const double ns = r.GetAdjustedCPUTime();
      // Matches the start of the name, because the library appends settings such as the minimum
      // time to it.
      if (r.benchmark_name().find("BM_StoreChannels") == 0) g_store_ns += ns;
      if (r.benchmark_name().find("BM_RawChannels") == 0) g_raw_ns += ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Raw and store runs take turns, so a slow drift of the machine falls on both sums. Registration
// order is run order.
BENCHMARK(BM_RawChannels)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreChannels)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawChannels)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreChannels)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SaveChannel10000)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A filter on the command line can leave out the raw benchmark. Its sum is then 0 and no ratio
  // is printed.
  if (g_raw_ns > 0)
    std::printf("Channels() of 200 x 500 / raw sqlite3_step loop: %.2fx (target <= 1.5x)\n", g_store_ns / g_raw_ns);
  benchmark::Shutdown();
  return 0;
}
