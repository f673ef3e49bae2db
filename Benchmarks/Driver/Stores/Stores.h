// Factories of the adapters; each exists only when its library was found.
#pragma once

#include <memory>

#include "BenchStore.h"

namespace PellarnBench
{

std::unique_ptr<IBenchStore> MakeFilePerKeyStore();
std::unique_ptr<IBenchStore> MakeFaultyStore();

#if PELLARN_BENCH_HAS_ROCKSDB
// bSync: every write is synced to the device before it returns.
std::unique_ptr<IBenchStore> MakeRocksDbStore(bool bVerifyChecksums, bool bSync = false);
#endif
#if PELLARN_BENCH_HAS_LMDB
// bSync: LMDB's default syncing commits instead of MDB_NOSYNC|MDB_NOMETASYNC.
std::unique_ptr<IBenchStore> MakeLmdbStore(bool bSync = false);
#endif
#if PELLARN_BENCH_HAS_SQLITE
// bFull: synchronous=FULL instead of OFF.
std::unique_ptr<IBenchStore> MakeSqliteStore(bool bFull = false);
#endif
#if PELLARN_BENCH_HAS_PELLARN
// The settings a Pellarn store runs with; each flag is applied only when the
// settings record has the field.
struct FPellarnVariant
{
    bool bUseWorkerThread = true;
    int64_t MaxSaveDelayMs = 0;
    bool bReadOnCallingThread = false;
    bool bLogTableChanges = false;
    bool bSyncToDisk = false;
};
std::unique_ptr<IBenchStore> MakePellarnStore(const FPellarnVariant& Variant);
bool PellarnHasSaveDelay();
bool PellarnHasSyncToDisk();
bool PellarnHasCallerReads();
bool PellarnHasChangeLog();
#endif

}  // namespace PellarnBench
