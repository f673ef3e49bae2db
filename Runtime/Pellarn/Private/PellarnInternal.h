// The internal records of the cache module.
//
// FPellarn (the cache object) holds FPellarnThread (the worker, its queue,
// the memory cache, the cache-wide lock and the file table). The file table
// (FFileTable) is the index of the disk store: keys to data references,
// block-file records with their free and used runs, and the byte counters.
//
// Locking, in the order locks are taken:
//  1. FPellarnThread::IssueLock: shared while a queued operation is issued
//     (queued, or carried out without a worker), exclusive for Initialize;
//     guards the settings.
//  2. FPellarnThread::ChangeLock: exclusive for a queued write from its
//     first step to its last (the worker may copy the bytes under the shared
//     side of CacheLock in between), and around the exclusive holds of
//     CacheLock outside the worker (start-up, compaction, the shutdown).
//  3. FPellarnThread::CacheLock guards FileTable and everything reachable
//     from it, and the cache directory: shared for lookups and reads,
//     exclusive for writes, removals, eviction, compaction, start-up and
//     the shutdown save.
//  4. At most one FBlockFile::Lock, for opening, closing or replacing that
//     file's handles.
// QueueLock and FMemCache::Lock are leaf locks and are never held while
// CacheLock is being acquired. No lock is recursive. The rules are written
// into the types (GUARDED_BY, REQUIRES): the clang build refuses code that
// breaks them.
#pragma once

#include <atomic>
#include <deque>
#include <span>
#include <unordered_set>

#include "Core/Array.h"
#include "Core/Check.h"
#include "Core/CoreTypes.h"
#include "Core/Event.h"
#include "Core/Future.h"
#include "Core/IoStatus.h"
#include "Core/Logging.h"
#include "Core/Map.h"
#include "Core/Optional.h"
#include "Core/PlatformFile.h"
#include "Core/RWLock.h"
#include "Core/Runnable.h"
#include "Core/SHAHash.h"
#include "Core/Set.h"
#include "Core/SharedPointer.h"
#include "Core/SpreadRWLock.h"
#include "Core/String.h"
#include "Core/ThreadAnnotations.h"
#include "IPellarn.h"
#include "ChangeLogFormat.h"
#include "RemoteTier.h"
#include "TableRecords.h"

class FArchive;
class FObservedFileReader;
class FPellarn;
struct FTableValidation;

// The module's log category: "LogTSL", default verbosity Log (5), compiled
// up to VeryVerbose (7).
extern FLogCategory& LogTSL;

#define TSL_LOG(Verbosity, Format, ...) TSL_LOG_CATEGORY(LogTSL, Verbosity, Format, ##__VA_ARGS__)

using FSharedBytes = TSharedPtr<TArray<uint8>>;

// Whole seconds since 1970-01-01 00:00:00 UTC, from FDateTime::UtcNow
// (through its cheaper whole-second reading).
int64 GetUnixTimeNow();
// The steady clock, in nanoseconds.
int64 SteadyNowNs();

// ---------------------------------------------------------------------------
// Disk-store records (the persisted ones are in TableRecords.h)
// ---------------------------------------------------------------------------

using FKnownFileSet = TSet<FString, FCaseInsensitiveHash, FCaseInsensitiveEqual>;

// Deletes ".data" files of the cache directory whose name occurs in none of
// the known block-file paths (a case-insensitive substring test).
class FStrayFileVisitor final : public IDirectoryVisitor
{
public:
    explicit FStrayFileVisitor(const FKnownFileSet& InKnownFiles) : KnownFiles(&InKnownFiles) {}
    bool Visit(const char* FilenameOrDirectory, bool bIsDirectory) override;

private:
    const FKnownFileSet* KnownFiles;
};

// The change log "tsl.log" (ChangeLog.cpp, layout in ChangeLogFormat.h).
//
// While it records, every edit of the file table's run lists and entries is
// noted as it is made; EndChange closes the edits of one write or removal
// into a self-checking record, and the records wait in Pending until Append
// writes them, a group at a time, behind the header that ties the log to the
// last checkpoint (a whole table file). A change the records cannot express
// (block files created or dropped, lists rebuilt) makes the next save a
// checkpoint. Owned by the file table; used under the exclusive side of the
// cache-wide lock, like everything that changes the table.
class FChangeLog
{
public:
    using EOp = ChangeLogFormat::EOp;

    FChangeLog() = default;
    FChangeLog(const FChangeLog&) = delete;
    FChangeLog& operator=(const FChangeLog&) = delete;

    bool IsRecording() const { return bRecording; }
    void SetRecording(bool bOn) { bRecording = bOn; }

    void NoteRunEdit(EOp Op, int32 FileId, const FBlockRange& Run)
    {
        if (bRecording && bLive)
        {
            AddRunEdit(Op, FileId, Run);
        }
    }
    void NoteEntryAdded(const FSHAHash& Key, const FDataReference& Reference)
    {
        if (bRecording && bLive)
        {
            AddEntryAdded(Key, Reference);
        }
    }
    void NoteEntryRemoved(const FSHAHash& Key)
    {
        if (bRecording && bLive)
        {
            AddEntryRemoved(Key);
        }
    }
    // A change no record can express: only a checkpoint can save it.
    void NoteUnloggable() { bNeedsCheckpoint = true; }

    // Closes the edits noted since the last call into one record.
    void EndChange();

    // Whether records can go to the log at all: it records, a log
    // continues the last checkpoint, and nothing unloggable happened since.
    bool IsUsable() const;
    // Whether the log with the records waiting has outgrown its bound, so
    // that a checkpoint should take their place.
    bool IsCheckpointDue() const;
    // Writes the records waiting behind the last one written. False when
    // the write failed; the log then takes no more records until a
    // checkpoint starts it afresh, since its tail may be torn.
    bool Append();
    // After a checkpoint wrote Image as the table file: drops every record
    // (the image holds them) and, while recording, starts the log afresh
    // behind a header naming Image. False when the log could not be
    // started; the next save is then a checkpoint again.
    bool Restart(const FString& Path, const TArray<uint8>& Image);
    // Closes the log file (the caller deletes it).
    void Close();

    int64 GetFileBytes() const { return FileBytes; }

    // A checkpoint is due once the log holds more than the larger of these:
    // MinCheckpointBytes, or the last checkpoint's size times
    // CheckpointFactor. Both are here so that tests can lower them.
    int64 MinCheckpointBytes = 1 << 20;
    int64 CheckpointFactor = 1;
    // Forces each group of records to the disk before Append returns (the
    // durable mode sets it).
    bool bForceWrites = false;
    // A log file may exist in the directory (found at start-up or written
    // by this run): a save in the default mode then deletes it.
    bool bFileMayExist = false;

private:
    void AddRunEdit(EOp Op, int32 FileId, const FBlockRange& Run);
    void AddEntryAdded(const FSHAHash& Key, const FDataReference& Reference);
    void AddEntryRemoved(const FSHAHash& Key);

    bool bRecording = false;
    // The file holds a header naming the last checkpoint, and every record
    // written since it is whole.
    bool bLive = false;
    bool bNeedsCheckpoint = true;
    TArray<uint8> Ops;      // the edits of the change in progress
    TArray<uint8> Pending;  // whole records not yet written
    TUniquePtr<IFileHandle> Handle;
    int64 FileBytes = 0;        // header and records written
    int64 CheckpointBytes = 0;  // the size of the table file the log continues
    uint32 TableCrc = 0;        // its CRC-32C, which seeds every record's
};

// The index of the disk store. No lock of its own: every call runs under
// FPellarnThread::CacheLock (see each function for the side).
class FFileTable : public FTableContents
{
public:
    explicit FFileTable(FPellarn* InOwner) : Owner(InOwner) { Entries.SetKeyIndex(&KeyIndex); }
    virtual ~FFileTable();
    // Drops every entry and block-file record, closing their handles and
    // mappings; nothing is saved. Exclusive side, or no other user left.
    void ReleaseFiles();
    FFileTable(const FFileTable&) = delete;
    FFileTable& operator=(const FFileTable&) = delete;

    // -- Lookups and counters ------------------------------------------------

    // Checks the block lists of every file, that listed files exist on disk,
    // and that every entry's ranges name a listed file, fit in it on disk and
    // cover the entry's size. Logs "Invalid ranges" (Error) on the first
    // violation. Shared side or more.
    virtual bool ValidateRanges();
    // The same checks on the lists alone, as if every listed file and range
    // were on disk: what no state of the disk can change. Logs nothing.
    bool AreListsConsistent();
    // The checks of TableValidation.h (Checks a mask of ETableCheck) with
    // the disk seen through this table's handles. Logs nothing. Shared side
    // or more.
    FTableValidation Validate(uint8 Checks, bool bStopAtFirst);
    // The entry of Key, null when absent; valid until Entries next changes.
    virtual FDataReference* Find(const FSHAHash& Key);
    // Size bytes from Offset (Size <= 0: to the end). Ok with the bytes;
    // NotFound (8) for an absent key, a request outside the item, a range of
    // zero blocks or a missing block file; ReadError (6) when the plain-read
    // fallback fails. Stamps LastAccessTime of a present key for any request
    // inside the item. Shared side.
    virtual TIoStatusOr<TArray<uint8>> ReadData(FSHAHash Key, int64 Offset, int64 Size);
    // Ok with TotalSize, or NotFound (8).
    virtual TIoStatusOr<uint64> GetSize(const FSHAHash& Key);
    virtual bool Contains(const FSHAHash& Key);
    // Average ranges per entry; NaN with no entries.
    virtual double GetFragmentation();
    virtual int64 GetUsedSize() { return UsedSize; }
    virtual int64 GetTotalSize() { return TotalSize; }

    FBlockFile* GetFileForId(int32 FileId);
    // Block bytes of Ranges; a range whose file is absent counts 0.
    int64 GetRangesSize(std::span<const FFileBlockRange> Ranges);
    // TotalSize from the files, UsedSize = TotalSize - free bytes; returns UsedSize.
    int64 RecomputeSizes();

    // -- Writes and removals (exclusive side) ---------------------------------

    // Stores Size bytes under Key, replacing an older item and evicting the
    // oldest items when space is short. Ok, or NotFound (8) when the item
    // cannot be stored (no room, Size 0, a file or write handle missing, a
    // failed write); then no entry exists for Key.
    FIoStatus WriteData(const FSHAHash& Key, const uint8* Data, int64 Size);
    // WriteData in its three steps, for a writer that lays the bytes with
    // only the shared side held, so that reads go on meanwhile (the worker
    // with bWritesBesideReads; it holds FPellarnThread::ChangeLock across
    // the three, so nothing else changes the table between them):
    //  1. PrepareWrite, exclusive side: everything before the copy (the old
    //     item removed, evictions and the saves they need, the allocation).
    //     Ok with the runs in OutRanges, or WriteData's failure.
    //  2. LayBytes, shared side or more: the copy into those runs, which no
    //     entry names yet, so no reader looks at them. Returns how many runs
    //     were written whole; fewer than all is a failed write (logged).
    //  3. FinishWrite, exclusive side: records the entry and saves, or gives
    //     every run back when the copy failed. WriteData's status.
    FIoStatus PrepareWrite(const FSHAHash& Key, int64 Size, TArray<FFileBlockRange>& OutRanges);
    size_t LayBytes(const FSHAHash& Key, const uint8* Data, int64 Size,
                    const TArray<FFileBlockRange>& Ranges);
    FIoStatus FinishWrite(const FSHAHash& Key, int64 Size, const TArray<FFileBlockRange>& Ranges,
                          size_t RunsWritten);
    // The store step of WriteData alone: allocates (outside the held runs),
    // copies and records the entry, without replacing, evicting or saving the
    // table file (compaction moves items with it and saves once). Ok, or
    // NotFound (8) with no entry for Key and every allocated run free again.
    FIoStatus StoreItem(const FSHAHash& Key, const uint8* Data, int64 Size);
    // The copy step: lays Size bytes into Ranges, just allocated, and records
    // the entry. Ok, or NotFound (8) with no entry for Key and every run of
    // Ranges free again (logged with the failing file and the reason).
    FIoStatus StoreItemInRanges(const FSHAHash& Key, const uint8* Data, int64 Size,
                                const TArray<FFileBlockRange>& Ranges);
    // The recording half of StoreItemInRanges, once the first RunsWritten
    // runs of Ranges hold their bytes: the entry when all of them do, else
    // every run given back. Ok or NotFound (8), as StoreItemInRanges.
    FIoStatus RecordStoredItem(const FSHAHash& Key, int64 Size,
                               const TArray<FFileBlockRange>& Ranges, size_t RunsWritten);
    // True when Key was present; its blocks are free and the table saved.
    bool RemoveData(const FSHAHash& Key);
    // Evicts the least recently used item (broadcasting OnDataEvicted first);
    // returns the block bytes released, 0 when nothing was evicted.
    int64 EvictOldest();
    // Rewrites every item into fresh block files; all or nothing.
    void Compact();

    // -- Block files ------------------------------------------------------------

    FString GetFilePath(const FBlockFile& File) const;
    // The new FileId, 0 on failure ("Unable to create backing file").
    int32 CreateBlockFile(int64 FileSize, int32 BlockSize);
    // Removes the record; returns whether the platform deleted the file.
    bool DeleteBlockFile(int32 FileId);
    IFileHandle* GetWriteHandle(FBlockFile& File);
    IMappedFileHandle* GetMappedHandle(FBlockFile& File);
    // Plain read of a range, starting Skip bytes in, at most MaxBytes; with a
    // null Dest only checks that the file is long enough.
    bool ReadBlocks(int32 FileId, int32 StartBlock, int32 NumBlocks, int64 Skip, uint8* Dest,
                    int64 MaxBytes);
    // The same on a record at hand, without looking it up: validation reads
    // range after range of every file.
    bool ReadBlocks(FBlockFile& File, int32 StartBlock, int32 NumBlocks, int64 Skip, uint8* Dest,
                    int64 MaxBytes);

    // -- Allocation (exclusive side) ----------------------------------------------

    // Runs covering Size bytes, already moved to UsedRanges; empty when the
    // request cannot be met. UsedSize is not changed.
    TArray<FFileBlockRange> AllocateBlocks(int64 Size);
    TIoStatusOr<FFileBlockRange> AllocateFromFile(FBlockFile& File, int64 MaximumSize);
    // Releases an allocated run; UsedSize falls by its bytes.
    void FreeRange(FFileBlockRange Range);
    // Gives back runs handed out by AllocateBlocks that were never counted in
    // UsedSize.
    void UndoAllocation(const TArray<FFileBlockRange>& Ranges);
    // Merges touching free runs; true when any merged.
    bool CoalesceRanges();

    // The only edits of a block file's run lists, each noted in the change
    // log (but for allocation around held runs, HeldRuns.cpp, which notes
    // their net effect): take the run at Index out of a list, or insert one
    // in length order (InsertRange).
    FBlockRange TakeFreeRun(FBlockFile& File, size_t Index);
    FBlockRange TakeUsedRun(FBlockFile& File, size_t Index);
    void AddFreeRun(FBlockFile& File, FBlockRange Run);
    void AddUsedRun(FBlockFile& File, FBlockRange Run);

    // -- Persistence (exclusive side unless noted) ------------------------------------

    FString GetTableFilePath() const;
    // Rewrites the table file. True when the save completed: the file on disk
    // now describes the table, and no run is held any more. A failed save
    // leaves the previous file in place, untouched, as a true older state of
    // the store (unless only the directory sync after the exchange failed:
    // then the new image is in place, bLastSaveLeftImageInPlace is set, and
    // both stay true), logs a Warning with the reason (the first of a run of
    // failures; the rest at Verbose), and owes nothing: the next change saves
    // again. Either way no save is owed afterwards.
    bool SaveTable();
    bool LoadTable();
    FString GetChangeLogPath() const;
    // Start-up, once the table file is parsed from TableReader: applies the
    // change log that continues it. TableCrc is the CRC-32C of the bytes the
    // reader has read so far, kept up by its observer; with a log to match,
    // the reader reads on to the end of the file first. False when a log is
    // there but cannot be read (or the table file cannot be read to its
    // end), so that the table, which may name blocks the log freed, must not
    // be used.
    bool ApplyChangeLogFile(FObservedFileReader& TableReader, const uint32& TableCrc);
    // After a save wrote the image in SaveBuffer as the table file: starts
    // the change log afresh behind it, or deletes a log left in the
    // directory when the cache does not keep one.
    void RestartChangeLog();
    // After a save completed (a checkpoint, or records appended to the
    // change log): what is on disk describes the table, so no run is held.
    void NoteSaveCompleted(bool bInChangeLog);
    // No lock needed: touches only the file on disk.
    void DeleteTableFile();
    // Start-up: load, check block files, delete strays, create missing files,
    // recompute sizes.
    void Initialize(const FPellarnSettings& Settings);

    // -- Group commit (exclusive side) ---------------------------------------------
    //
    // A write or a removal saves the table file at once, unless the worker
    // allowed it to defer (an FSaveDeferral: MaxSaveDelayMs above 0 and more
    // changes already queued). A deferred change leaves a save owed, which
    // the worker pays when no change is waiting or the delay has run out.
    // Blocks freed since the last save are not written with new bytes before
    // a save has recorded them free, so the file on disk never names blocks
    // that hold other bytes than it says.

    // While it lives, the changes made may defer their save when bMayDefer
    // is true; the setting before it comes back when it ends.
    class FSaveDeferral
    {
    public:
        FSaveDeferral(FFileTable& InTable, bool bMayDefer)
            : Table(InTable), bBefore(InTable.bMayDeferSave)
        {
            Table.bMayDeferSave = bMayDefer;
        }
        ~FSaveDeferral() { Table.bMayDeferSave = bBefore; }
        FSaveDeferral(const FSaveDeferral&) = delete;
        FSaveDeferral& operator=(const FSaveDeferral&) = delete;

    private:
        FFileTable& Table;
        bool bBefore;
    };

    // Saves the changes made so far: with the change log, appends their
    // records (or writes a checkpoint when the log is due for one or cannot
    // take them); without it, SaveTable. True when the save completed, as
    // for SaveTable.
    bool SaveChanges();
    // Appends the records waiting when the log can take them (in the durable
    // mode, after forcing the block files they name). True when the save
    // completed that way.
    bool AppendChanges();
    // SaveChanges, or owe the save when deferring is allowed.
    void SaveAfterChange();
    // Pays an owed save; true when it saved.
    bool FlushOwedSave();
    // Read by the worker without the lock, to decide whether to take it.
    bool IsSaveOwed() const { return bSaveOwed.load(std::memory_order_relaxed); }
    // Steady-clock milliseconds of the first change the owed save covers.
    int64 GetSaveOwedSinceMs() const { return SaveOwedSinceMs.load(std::memory_order_relaxed); }

    // -- Held runs (exclusive side) ------------------------------------------------
    //
    // The table file that the last completed save wrote must describe only
    // items whose blocks still hold their bytes, whatever happens to later
    // saves. So a run that this file gives to an entry is held when the table
    // releases it (removal, eviction, overwrite, the start-up reset): it is
    // free in memory, but no allocation hands it out until a completed save
    // has recorded it free. Runs allocated since that save are free in the
    // file, so releasing one of them again holds nothing.

    // Records a run released from an entry; holds it unless it was allocated
    // since the last completed save.
    void NoteReleased(const FFileBlockRange& Range);
    // Records the runs of an entry just stored.
    void NoteAllocated(const TArray<FFileBlockRange>& Ranges);
    // A completed save recorded every free run free: nothing is held.
    void ReleaseHeldRuns();
    bool HasHeldRuns() const { return !HeldRuns.empty(); }
    // Block bytes of the held runs that are still free in a listed file.
    int64 GetHeldBytes();
    // AllocateBlocks over the free blocks that no held run covers; the held
    // blocks stay free and are put back into the free lists afterwards.
    TArray<FFileBlockRange> AllocateOutsideHeldRuns(int64 Size);
    // Whether AllocateOutsideHeldRuns can go around the held runs with edits
    // a change-log record holds: not too many, each one whole free run.
    bool CanAllocateAroundHeldRuns();

    // -- Durability (bSyncToDisk; exclusive side) -----------------------------------
    //
    // With bSyncToDisk a save counts as done only once the device holds it:
    // the block files written since the last save, then the new image, then
    // the directory entry that puts it in place are forced, in that order.
    // Names the next save relies on (files created or deleted by start-up or
    // compaction, the last exchange when its directory sync failed) are
    // forced before anything else of that save.
    //
    // A save whose directory sync fails after the exchange leaves its image
    // as the table file in place, while the device may still hold the one
    // before: a restart may find either, so both must stay true until a
    // save completes. The runs the new image gives to entries are held from
    // then on like those of the last completed save, and block files that
    // only the earlier table names stay on disk until then (StaleFilePaths).

    // Remembers that FileId got bytes the next save will name.
    void NoteWrittenFile(int32 FileId);
    // Forces every block file written since the last completed save, and
    // the directory when that is owed. False with the reason in OutFailure.
    bool ForceBeforeSave(FString& OutFailure);
    // Forces the cache directory's entries; false with the reason.
    bool ForceDirectory(FString& OutFailure);
    // Start-up: forces the block files, the table file and the directory as
    // found (and cleaned up), logging a Warning when that fails.
    void ForceFoundStore();

    // The owner's cache directory. Every caller is a method of this table,
    // reached through the owner's guarded FileTable with CacheLock held.
    const FString& GetCacheDirectory() const TSL_NO_THREAD_SAFETY_ANALYSIS;

    FPellarn* Owner;
    // Reads run on the callers' threads beside the worker's writes
    // (bReadOnCallingThread with a worker): the worker lays a write's bytes
    // under the shared side of CacheLock, and a block file keeps its write
    // handle and its mapping open together (BlockFiles.cpp). Set by
    // start-up.
    bool bWritesBesideReads = false;
    // The keys of Entries, for callers that must not wait for CacheLock.
    FKeyIndex KeyIndex;
    int64 TotalSize = -1;
    int64 UsedSize = -1;
    // The last table image SaveTable built; kept so each save reuses its memory.
    TArray<uint8> SaveBuffer;

    // Released runs that the table file on disk still gives to an entry.
    TArray<FFileBlockRange> HeldRuns;
    // A held run that is one whole free run, at Position in File's list.
    struct FHeldPlace
    {
        FBlockFile* File;
        FBlockRange Run;
        size_t Position;
    };
    bool FindWholeHeldRuns(TArray<FHeldPlace>& Places);
    TArray<FFileBlockRange> AllocateAroundWholeHeldRuns(int64 Size,
                                                        const TArray<FHeldPlace>& Places);
    // Set while held runs are out of the free lists: every free run added
    // meanwhile, so that their putting back can be recorded.
    TArray<FFileBlockRange>* FreeRunsAddedWhileHidden = nullptr;
    // (FileId, StartBlock) of every run stored since the last completed save.
    std::unordered_set<uint64> AllocatedSinceSave;
    // Saves that failed since the last completed one, and why the last failed.
    int32 FailedSaves = 0;
    FString LastSaveFailure;
    // The file system could not reserve a block file's space (said once).
    bool bWarnedSparseFiles = false;

    bool bSyncToDisk = false;
    // Block files holding bytes that no forced flush has covered yet.
    TArray<int32> UnforcedFileIds;
    // The directory holds names the next save relies on that may not be on
    // the device yet; until a directory sync succeeds, no save may overwrite
    // the temporary table file, which may still be the table file there.
    bool bDirectorySyncOwed = false;
    // The last SaveTable failed after putting its image in place.
    bool bLastSaveLeftImageInPlace = false;
    // Block files the table no longer lists that the table file on the
    // device may still name; deleted once a save completes (one left behind
    // by a stop is a stray, which start-up deletes).
    TArray<FString> StaleFilePaths;
    // Durable group commit: bytes the writes queued behind this one will
    // need. A write that has to evict and then save before it can use the
    // blocks it freed evicts for them as well, so that one forced save frees
    // room for the whole group instead of one per write. Set by the worker
    // for the write it runs, 0 otherwise.
    int64 EvictAheadBytes = 0;

    FChangeLog ChangeLog;

private:
    bool bMayDeferSave = false;
    std::atomic<bool> bSaveOwed{false};
    std::atomic<int64> SaveOwedSinceMs{0};
};

// ---------------------------------------------------------------------------
// Memory cache
// ---------------------------------------------------------------------------

struct FMemCacheNode
{
    FMemCacheNode* Next = this;  // towards the least recently inserted end
    FMemCacheNode* Prev = this;  // towards the most recently inserted end
    FSHAHash Key;
    FSharedBytes Data;
    int64 Size = 0;
};

// A byte-budgeted cache of whole items, evicted in insertion order. Find
// takes the shared side of Lock, Insert and SetMaxSize the exclusive side.
class FMemCache
{
public:
    FMemCache();
    ~FMemCache();
    FMemCache(const FMemCache&) = delete;
    FMemCache& operator=(const FMemCache&) = delete;

    FSharedBytes Find(const FSHAHash& Key);
    // Takes over Data (leaving it empty) when the item is kept.
    void Insert(const FSHAHash& Key, FSharedBytes& Data);
    void SetMaxSize(int64 NewMaxSize);

    int64 GetCurrentSize();
    int64 GetMaxSize() const { return MaxSize.load(std::memory_order_relaxed); }

private:
    void EvictLRU() TSL_REQUIRES(Lock);
    void Unlink(FMemCacheNode& Node);
    void LinkAtHead(FMemCacheNode& Node);

    FRWLock Lock;
    TMap<FSHAHash, TUniquePtr<FMemCacheNode>> Nodes TSL_GUARDED_BY(Lock);
    // Sentinel of the circular list: Next is the most recently inserted
    // node, Prev the least recent; only its Next and Prev are used.
    FMemCacheNode LruList;
    int64 CurrentSize TSL_GUARDED_BY(Lock) = 0;
    std::atomic<int64> MaxSize{0};
};

// ---------------------------------------------------------------------------
// Worker thread and operations
// ---------------------------------------------------------------------------

enum class ERWOpKind : uint8
{
    Read = 0,
    Write = 1,
    Remove = 2,
    None = 255,
};

// One queued read, write or removal. Handled only through TSharedPtr.
struct FRWOp
{
    ERWOpKind Kind = ERWOpKind::None;
    FSHAHash Key;
    FSharedBytes Data;                           // Write
    TOptional<TPromise<TArray<uint8>>> Promise;  // Read
    int64 Offset = 0;                            // Read
    int64 Size = 0;                              // Read; <= 0 means to the end
    // With the remote tier on: a Write of an item the tier supplied (stored
    // only when absent, never offered back), and a Read's ticket.
    bool bFromRemote = false;
    TUniquePtr<FRemoteReadTicket> RemoteTicket;
    bool bCountedAsQueued = false;  // Write, Remove: in QueuedKeys
};

// A count that many threads add to at once, such as the reads served: each
// thread adds to one of a few slots, each on a cache line of its own, so
// readers on different processors do not pass one line between them.
// Reading it sums the slots.
class FSpreadCounter
{
public:
    void Add(uint64 Amount = 1)
    {
        Slots[SlotOfThisThread()].Value.fetch_add(Amount, std::memory_order_relaxed);
    }
    uint64 Load() const
    {
        uint64 Sum = 0;
        for (const FSlot& Slot : Slots)
        {
            Sum += Slot.Value.load(std::memory_order_relaxed);
        }
        return Sum;
    }

private:
    static constexpr size_t NumSlots = 16;
    struct alignas(64) FSlot
    {
        std::atomic<uint64> Value{0};
    };
    static size_t SlotOfThisThread();

    FSlot Slots[NumSlots];
};

// How many writes and removals of each key wait in the queue (or are being
// carried out), for reads on the calling thread: a key counted here is read
// through the queue, behind its changes. Any thread may ask or change it;
// the keys are spread over shards behind short reader-writer locks.
class FQueuedKeys
{
public:
    bool Contains(const FSHAHash& Key) const;
    void Add(const FSHAHash& Key);
    void Remove(const FSHAHash& Key);

private:
    static constexpr size_t NumShards = 64;
    struct alignas(64) FShard
    {
        mutable FRWLock Lock;
        TMap<FSHAHash, int32> Counts TSL_GUARDED_BY(Lock);
        // The sum of Counts, readable without the lock.
        std::atomic<int32> Changes{0};
    };
    static size_t ShardOf(const FSHAHash& Key) { return Key.Hash[4] % NumShards; }

    FShard Shards[NumShards];
};

// The byte range [Offset, Offset + Count) of an item of ItemSize bytes that a
// read asks for, or an unset value when the request is not inside the item.
struct FReadRange
{
    int64 Offset = 0;
    int64 Count = 0;
};
TOptional<FReadRange> ResolveReadRange(int64 ItemSize, int64 Offset, int64 Size);
// The requested part of a whole item, copied, so that a shared item array is
// never handed to a caller; empty for a request outside the item.
TArray<uint8> CopyReadRange(const TArray<uint8>& Bytes, int64 Offset, int64 Size);

class FPellarnThread final : public FRunnable, public IRemoteTierHost
{
public:
    explicit FPellarnThread(FPellarn* InParent);
    ~FPellarnThread() override;

    bool Init() override;
    uint32 Run() override;
    void Stop() override;
    void Exit() override {}
    FSingleThreadRunnable* GetSingleThreadInterface() override { return nullptr; }

    // Queues Op, or carries it out now without a worker. The caller holds
    // IssueLock shared from before it chose to issue Op until this returns.
    // bWake false leaves the worker asleep until a later Enqueue or
    // WakeForRemoteStores (or its periodic look at the queue).
    void Enqueue(const TSharedPtr<FRWOp>& Op, bool bWake = true) TSL_REQUIRES_SHARED(IssueLock);
    // Enqueue without IssueLock, for callers that exist only once Initialize
    // has finished (the remote tier): no Initialize can run any more.
    void EnqueueSettled(const TSharedPtr<FRWOp>& Op, bool bWake) TSL_NO_THREAD_SAFETY_ANALYSIS
    {
        Enqueue(Op, bWake);
    }
    TSharedPtr<FRWOp> Dequeue();
    // The idle worker's sleep, until woken or until it looks at its queue
    // on its own: within RemoteStoreLookMs while remote hits come in (their
    // stores may have been queued without a wake), within IdleLookMs
    // otherwise.
    void SleepUntilWoken();
    // bOnWorker: called by the worker's loop, the one thread that may lay a
    // write's bytes under the shared side of CacheLock.
    void ProcessOp(FRWOp& Op, bool bOnWorker = false) TSL_EXCLUDES(CacheLock);
    // A read's lookup, on whichever thread carries it out: the memory cache,
    // then the table, with the counters and the stamp of any read. False
    // only when Tier is set and the store does not hold Key, which the tier
    // is then asked for; Out holds the bytes otherwise (none for a request
    // outside the item).
    bool ReadStored(const FSHAHash& Key, int64 Offset, int64 Size, IRemoteTier* Tier,
                    TArray<uint8>& Out) TSL_EXCLUDES(CacheLock);

    void QueueWrite(const uint8* Data, int32 Size, const FSHAHash& Key)
        TSL_REQUIRES_SHARED(IssueLock);
    TFuture<TArray<uint8>> QueueRead(int64 Offset, int64 Size, const FSHAHash& Key)
        TSL_REQUIRES_SHARED(IssueLock);
    void QueueRemove(const FSHAHash& Key) TSL_REQUIRES_SHARED(IssueLock);
    // A remote hit: into the memory cache, then a queued write.
    void StoreFromRemote(const FSHAHash& Key, FRemoteBytes Bytes) override;
    void WakeForRemoteStores() override;
    // The worker is awake, or will look at its queue within
    // RemoteStoreLookMs.
    bool LooksForRemoteStoresSoon() override;

    // The cache's remote tier, null while off.
    IRemoteTier* GetRemote() const;

    // Validates, then compacts or coalesces and saves (or deletes an invalid
    // table file). Called by the cache object's destructor.
    void Shutdown() TSL_EXCLUDES(CacheLock);

    // Held shared by every queued operation from its issue until it is
    // queued or carried out, and exclusively by Initialize, so that an
    // operation issued during Initialize runs wholly before or wholly after
    // it, in the order of the calls. Taken before CacheLock, never while
    // holding it.
    FSpreadRWLock IssueLock;
    TUniquePtr<FRunnableThread> RunnableThread;
    FEvent* WakeEvent;
    // How long the idle worker sleeps before it looks at its queue unwoken.
    // Every operation is woken for, so this bounds only how late a stop
    // request can be seen; tests lengthen it to show that no wake-up is
    // missing.
    std::atomic<uint32> IdleLookMs{100};
    // How soon the idle worker looks at its queue while remote hits are
    // stored (one was queued less than RemoteStoresHotMs ago): the longest a
    // hit's store that its waiter did not wake for stays queued.
    static constexpr uint32 RemoteStoreLookMs = 2;
    static constexpr int64 RemoteStoresHotMs = 100;
    // When the sleeping worker looks at its queue again at the latest, in
    // steady-clock nanoseconds; 0 while it is awake (it looks again before
    // it sleeps).
    std::atomic<int64> LooksAgainByNs{0};
    FMemCache MemCache;
    FRWLock QueueLock;
    std::deque<TSharedPtr<FRWOp>> Queue TSL_GUARDED_BY(QueueLock);
    FSpreadRWLock CacheLock;
    FFileTable FileTable TSL_GUARDED_BY(CacheLock);
    // Keys with a change queued, kept while bTrackQueuedKeys is set.
    FQueuedKeys QueuedKeys;
    // Held exclusively by the worker across a write that lays its bytes
    // under the shared side of CacheLock (FFileTable::PrepareWrite), and by
    // every other thread that takes CacheLock exclusively outside the
    // worker (start-up, compaction, the shutdown), so that no other change
    // can come between that write's steps. Taken after IssueLock, before
    // CacheLock.
    FRWLock ChangeLock;

    // The table's key index, which keeps its own synchronisation: asked
    // without CacheLock, so that a caller need not wait for a long write.
    const FKeyIndex& GetKeyIndex() const TSL_NO_THREAD_SAFETY_ANALYSIS
    {
        return FileTable.KeyIndex;
    }

private:
    friend class FPellarn;

    // Returns once every operation queued so far has been carried out (or
    // dropped because the worker stops). IssueLock held exclusively, so
    // nothing joins the queue meanwhile.
    void WaitForQueuedOps() TSL_REQUIRES(IssueLock);
    // Group commit: whether the change about to run may defer its save, and
    // paying an owed save once it is due.
    bool MayDeferSave() const TSL_REQUIRES(CacheLock);
    void SaveIfDue() TSL_EXCLUDES(CacheLock);
    // The table's owed-save state, which is atomic and read without the
    // lock on purpose: the worker takes the lock only when a save is owed.
    bool IsSaveOwed() const TSL_NO_THREAD_SAFETY_ANALYSIS { return FileTable.IsSaveOwed(); }
    int64 GetSaveOwedSinceMs() const TSL_NO_THREAD_SAFETY_ANALYSIS
    {
        return FileTable.GetSaveOwedSinceMs();
    }
    // A queued write, carried out; true when it stored the item.
    bool WriteOp(FRWOp& Op, bool bOnWorker) TSL_EXCLUDES(CacheLock);
    // Looks for queued work (or the stop request) for a few microseconds;
    // true when some arrived.
    bool SpinForWork() const;

    FPellarn* Parent;
    // Writes and removals in Queue; lets the worker see, without QueueLock,
    // whether another change is waiting.
    std::atomic<int32> QueuedChanges{0};
    // Bytes of the writes in Queue: how much room the changes behind the
    // current one will ask for.
    std::atomic<int64> QueuedWriteBytes{0};
    // All operations in Queue; lets the idle worker look for work without
    // QueueLock before it goes to sleep.
    std::atomic<int32> QueuedOps{0};
    std::atomic<bool> bStopRequested{false};
    // When the last remote hit's store was queued (steady-clock ns).
    std::atomic<int64> LastRemoteStoreNs{0};
    // Counted by every read, on whichever thread runs it.
    FSpreadCounter MemCacheHits;
    FSpreadCounter MemCacheMisses;
    // The settings the worker and the issuing of operations go by, copied
    // by Initialize: whether operations are queued, and the save delay,
    // which the worker reads outside any lock that Initialize takes.
    bool bUseWorkerThread TSL_GUARDED_BY(IssueLock) = true;
    bool bReadOnCallingThread TSL_GUARDED_BY(IssueLock) = false;
    // QueuedKeys is kept: for reads on the calling thread, and with the
    // remote tier on, whose reads of keys the store cannot hold skip the
    // worker.
    bool bTrackQueuedKeys TSL_GUARDED_BY(IssueLock) = false;
    std::atomic<int64> MaxSaveDelayMs{0};
};

// ---------------------------------------------------------------------------
// The cache object
// ---------------------------------------------------------------------------

// Marks the calling thread as carrying out an operation of one cache while
// it lives: the worker around each queued operation, a caller around a
// queued operation it carries out itself. A read's continuation or an
// eviction handler that lets go of the last reference to the cache there
// must not destroy it in the middle of the operation, under its locks: the
// factory's deleter asks DeferDestruction, and the scope destroys the cache
// when it ends, once every lock of the operation is released.
class FOperationScope
{
public:
    explicit FOperationScope(FPellarn& InCache);
    ~FOperationScope();
    FOperationScope(const FOperationScope&) = delete;
    FOperationScope& operator=(const FOperationScope&) = delete;

    // True when the calling thread is inside an operation of Cache; that
    // operation's outermost scope then destroys it.
    static bool DeferDestruction(FPellarn* Cache);

private:
    FPellarn* Cache;
    FOperationScope* Outer;
    bool bDestroyAtEnd = false;
};

class FPellarn final : public IPellarn
{
public:
    // bInMadeByFactory: built by IPellarn::CreatePellarn, which counts the
    // instance until its destructor has finished.
    explicit FPellarn(bool bInMadeByFactory = false);
    ~FPellarn() override;

    void Initialize(const FPellarnSettings& InSettings) override;
    FIoStatus WriteData(FSHAHash Key, const uint8* Data, int32 Size) override;
    TFuture<TArray<uint8>> ReadData(FSHAHash Key, int64 Offset, int64 Size) override;
    bool Contains(const FSHAHash& Key) override;
    void RemoveData(FSHAHash Key) override;
    TIoStatusOr<uint64> GetSize(const FSHAHash& Key) override;
    double GetFragmentation() override;
    void Compact() override;
    int64 GetTotalSize() override;
    int64 GetUsedSize() override;
    uint64 GetMemCacheHits() override;
    uint64 GetMemCacheMisses() override;

    // Copies, each under the lock that guards it.
    FPellarnSettings GetSettings();
    FString GetCacheDirectory();

    FPellarnThread Thread;
    // Empty until Initialize has chosen and locked a directory. The file
    // table builds every path from it.
    FString CacheDirectory TSL_GUARDED_BY(Thread.CacheLock);
    FPellarnSettings Settings TSL_GUARDED_BY(Thread.IssueLock);
    // The shared remote tier, when the settings name one. Set once by
    // Initialize; read by the worker without a lock, hence the atomic.
    TUniquePtr<IRemoteTier> RemoteOwner;
    std::atomic<IRemoteTier*> Remote{nullptr};

private:
    // Held from the start of Initialize until the shutdown has closed every
    // file: no other instance, in this process or another, may use the
    // directory meanwhile. Null while the cache has no directory.
    TUniquePtr<IFileLock> DirectoryLock;
    bool bInitialized TSL_GUARDED_BY(Thread.IssueLock) = false;
    // Built by IPellarn::CreatePellarn, which waits for its destructor to
    // finish before it builds the next instance.
    const bool bMadeByFactory;
};
