#include "Stores.h"

namespace PellarnBench
{

std::vector<FSystemInfo> GetCompiledSystems()
{
    std::vector<FSystemInfo> Systems;
#if PELLARN_BENCH_HAS_PELLARN
    Systems.push_back({"pellarn", "Pellarn, worker thread",
                       [] { return MakePellarnStore(EPellarnVariant::WorkerThread); }, true});
    Systems.push_back({"pellarn-nothread", "Pellarn, bUseWorkerThread=false",
                       [] { return MakePellarnStore(EPellarnVariant::NoWorkerThread); }, true});
    if (PellarnHasSaveDelay())
    {
        Systems.push_back({"pellarn-delay50", "Pellarn, worker thread, MaxSaveDelayMs=50",
                           [] { return MakePellarnStore(EPellarnVariant::SaveDelay50); }, true});
    }
    if (PellarnHasSyncToDisk())
    {
        Systems.push_back({"pellarn-sync", "Pellarn, worker thread, bSyncToDisk",
                           [] { return MakePellarnStore(EPellarnVariant::SyncToDisk); }, true,
                           false, true});
        if (PellarnHasSaveDelay())
        {
            Systems.push_back({"pellarn-sync-delay50",
                               "Pellarn, worker thread, bSyncToDisk, MaxSaveDelayMs=50",
                               [] { return MakePellarnStore(EPellarnVariant::SyncToDiskDelay50); },
                               true, false, true});
        }
    }
#endif
#if PELLARN_BENCH_HAS_ROCKSDB
    Systems.push_back({"rocksdb", "RocksDB, integrated blob files, WAL on, no sync",
                       [] { return MakeRocksDbStore(true); }});
    Systems.push_back({"rocksdb-nocsum", "rocksdb with ReadOptions.verify_checksums=false",
                       [] { return MakeRocksDbStore(false); }, false, true});
    Systems.push_back({"rocksdb-sync", "RocksDB, integrated blob files, WAL on, WriteOptions.sync",
                       [] { return MakeRocksDbStore(true, true); }, false, false, true});
#endif
#if PELLARN_BENCH_HAS_LMDB
    Systems.push_back({"lmdb", "LMDB, MDB_NOSYNC|MDB_NOMETASYNC", [] { return MakeLmdbStore(); }});
    Systems.push_back({"lmdb-sync", "LMDB, default syncing commits",
                       [] { return MakeLmdbStore(true); }, false, false, true});
#endif
#if PELLARN_BENCH_HAS_SQLITE
    Systems.push_back(
        {"sqlite", "SQLite, WAL, synchronous=OFF, blob I/O", [] { return MakeSqliteStore(); }});
    Systems.push_back({"sqlite-full", "SQLite, WAL, synchronous=FULL, blob I/O",
                       [] { return MakeSqliteStore(true); }, false, false, true});
#endif
    Systems.push_back({"files", "file per key, temp file + rename", MakeFilePerKeyStore});
    Systems.push_back(
        {"faulty", "test double: file per key that corrupts reads", MakeFaultyStore, false, true});
    return Systems;
}

}  // namespace PellarnBench
