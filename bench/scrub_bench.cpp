// The log scrubber over texts of 64 KiB to 1 MiB that pile up what each of its searches looks for:
// "://" (the search for a user part's "@"), "token=" with a value, quotes that never close.
// Time per byte stays flat as the text grows when every search is bounded.
#include <benchmark/benchmark.h>

#include <string>

#include "reporting/scrub.h"

namespace {

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out.append(piece);
  return out;
}

void scrub(benchmark::State& state, std::string_view piece) {
  const std::string text = repeated(piece, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::reporting::scrub_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ScrubSchemes(benchmark::State& state) {
  scrub(state, "://");
}
void BM_ScrubPairs(benchmark::State& state) {
  scrub(state, "token=abc ");
}
void BM_ScrubOpenQuotes(benchmark::State& state) {
  scrub(state, "password:\"");
}
void BM_ScrubUserParts(benchmark::State& state) {
  scrub(state, "://a@b:");
}

}  // namespace

BENCHMARK(BM_ScrubSchemes)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubPairs)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubOpenQuotes)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubUserParts)->Range(64 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
