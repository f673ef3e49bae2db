// The access stamp's clock, taken on every read: the precise reading
// converted to whole seconds against the whole-second reading.
#include <benchmark/benchmark.h>

#include "Core/DateTime.h"

static void BM_UtcNowToUnixTimestamp(benchmark::State& State)
{
    for (auto _ : State)
    {
        benchmark::DoNotOptimize(FDateTime::UtcNow().ToUnixTimestamp());
    }
}
BENCHMARK(BM_UtcNowToUnixTimestamp);

static void BM_UtcNowUnixTimestamp(benchmark::State& State)
{
    for (auto _ : State)
    {
        benchmark::DoNotOptimize(FDateTime::UtcNowUnixTimestamp());
    }
}
BENCHMARK(BM_UtcNowUnixTimestamp);
