/*
 * Builds the list of systems the driver can run, pairing each name and description with a factory
 * that creates a store only when called. Preprocessor flags drop the entries of a library that was
 * not found, while the files and faulty entries are present in every build. Pellarn variants that
 * hinge on an optional settings field are also gated by the matching PellarnHas query, because the
 * adapter skips absent fields and the entry would otherwise run plain settings under a misleading
 * name.
 */
#include "Stores.h"

namespace PellarnBench
{

std::vector<FSystemInfo> GetCompiledSystems()
{
    std::vector<FSystemInfo> Systems;
#if PELLARN_BENCH_HAS_PELLARN
    auto AddPellarn = [&Systems](const char* Name, const char* Description, FPellarnVariant Variant)
    {
        // Variant is captured by value because the factory runs after this function has returned.
        Systems.push_back({Name, Description, [Variant] { return MakePellarnStore(Variant); }, true});
    };
    AddPellarn("pellarn", "Pellarn, worker thread, default settings", {});
    AddPellarn("pellarn-nothread", "Pellarn, bUseWorkerThread=false", {.bUseWorkerThread = false});
    if (PellarnHasSaveDelay())
    {
        AddPellarn("pellarn-delay50", "Pellarn, worker thread, MaxSaveDelayMs=50",
                   {.MaxSaveDelayMs = 50});
    }
    if (PellarnHasCallerReads())
    {
        AddPellarn("pellarn-reads", "Pellarn, worker thread, bReadOnCallingThread",
                   {.bReadOnCallingThread = true});
    }
    if (PellarnHasChangeLog())
    {
        AddPellarn("pellarn-log", "Pellarn, worker thread, bLogTableChanges",
                   {.bLogTableChanges = true});
    }
    if (PellarnHasSaveDelay() && PellarnHasCallerReads())
    {
        // Only the description depends on the change log: bLogTableChanges is set either way and
        // skipped when the settings record lacks it. The designators must keep the field order of
        // FPellarnVariant.
        AddPellarn("pellarn-optin",
                   PellarnHasChangeLog()
                       ? "Pellarn, every opt-in: bLogTableChanges, bReadOnCallingThread, "
                         "MaxSaveDelayMs=50"
                       : "Pellarn, every opt-in: bReadOnCallingThread, MaxSaveDelayMs=50",
                   {.MaxSaveDelayMs = 50, .bReadOnCallingThread = true, .bLogTableChanges = true});
    }
    if (PellarnHasSyncToDisk())
    {
        // The sixth value sets these apart from AddPellarn's entries; the synced RocksDB, LMDB and
        // SQLite entries set it too.
        auto AddDurable = [&Systems](const char* Name, const char* Description,
                                     FPellarnVariant Variant)
        {
            Systems.push_back({Name, Description, [Variant] { return MakePellarnStore(Variant); },
                               true, false, true});
        };
        AddDurable("pellarn-sync", "Pellarn, worker thread, bSyncToDisk", {.bSyncToDisk = true});
        if (PellarnHasSaveDelay())
        {
            // Of the listed variants, only this one makes the adapter's WaitIdle queue its second
            // read, which waits for the deferred save.
            AddDurable("pellarn-sync-delay50",
                       "Pellarn, worker thread, bSyncToDisk, MaxSaveDelayMs=50",
                       {.MaxSaveDelayMs = 50, .bSyncToDisk = true});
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
    // Passed without a lambda since it takes no arguments; default arguments are not part of a
    // function's type, so the factories above need one.
    Systems.push_back({"files", "file per key, temp file + rename", MakeFilePerKeyStore});
    Systems.push_back(
        {"faulty", "test double: file per key that corrupts reads", MakeFaultyStore, false, true});
    return Systems;
}

}  // namespace PellarnBench
