// Factories of the adapters; each exists only when its library was found.
#pragma once

#include <memory>

#include "BenchStore.h"

namespace PellarnBench
{

std::unique_ptr<IBenchStore> MakeFilePerKeyStore();
std::unique_ptr<IBenchStore> MakeFaultyStore();

#if PELLARN_BENCH_HAS_ROCKSDB
std::unique_ptr<IBenchStore> MakeRocksDbStore(bool bVerifyChecksums);
#endif
#if PELLARN_BENCH_HAS_LMDB
std::unique_ptr<IBenchStore> MakeLmdbStore();
#endif
#if PELLARN_BENCH_HAS_SQLITE
std::unique_ptr<IBenchStore> MakeSqliteStore();
#endif
#if PELLARN_BENCH_HAS_PELLARN
enum class EPellarnVariant
{
    WorkerThread,
    NoWorkerThread,
    SaveDelay50,
};
std::unique_ptr<IBenchStore> MakePellarnStore(EPellarnVariant Variant);
bool PellarnHasSaveDelay();
#endif

}  // namespace PellarnBench
