// A platform file that fails chosen calls, for tests of failure paths.
//
// Every call is counted per kind of operation. A rule makes the Nth call of a
// kind fail (and optionally every later one); a disk-full limit makes writes
// fail once a number of bytes has been written, after writing what fits.
// Two modes stand for whole situations rather than single calls: a directory
// that has become unreachable by its path (every call naming a path inside
// it fails, while handles opened before keep working), and a file system on
// which deleting and checking for a file both fail. Every failure it makes
// leaves a realistic errno as the thread's last file error (EIO unless the
// rule names another, ENOSPC when the disk is full), never ENOENT unless
// asked, because ENOENT would claim the file is gone.
// Install it with FScopedPlatformFile (the fixture FScopedFaults does both).
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "Core/PlatformFile.h"

enum class EFileOp : int
{
    Create,     // OpenWrite without append: creates or truncates
    OpenWrite,  // OpenWrite with append: keeps the contents
    OpenRead,
    OpenMapped,
    MapRegion,
    Read,
    Write,
    Seek,
    Truncate,
    Delete,
    Move,  // MoveFile and SwapFiles
    IterateDirectory,
    FileExists,
    CreateDirectory,
    Preallocate,
    Flush,          // a handle's Flush(false): its data forced to the device
    FullFlush,      // a handle's Flush(true): its data and metadata
    SyncDirectory,  // a directory's entries forced to the device
    Count
};

const char* ToString(EFileOp Op);

class FFaultInjectingPlatformFile : public FForwardingPlatformFile
{
public:
    explicit FFaultInjectingPlatformFile(IPlatformFile& InLower = GetPosixPlatformFile());

    // Fails call number N (1-based, counted from now) of Op with Error; with
    // bAndLater every call after it fails too.
    void FailNth(EFileOp Op, int32 N, bool bAndLater = false, int32 Error = EIO);
    void FailAll(EFileOp Op, int32 Error = EIO) { FailNth(Op, 1, true, Error); }
    // Every call that names Directory or a path inside it fails with Error
    // (EACCES: a parent lost its search permission; ENOENT: it was renamed
    // away), while handles already open keep reading, writing and mapping.
    // An empty Directory ends the mode.
    void SetUnreachableDirectory(const FString& Directory, int32 Error = EACCES);
    // Deleting a file and asking whether it exists (FileExists, FileSize) both
    // fail with Error from now on, on every path; counted as Delete and
    // FileExists failures.
    void FailDeleteAndExistenceCheck(int32 Error = EIO);
    // Writes fail once Bytes more bytes have been written; a write that
    // crosses the limit writes the bytes that fit, then fails (ENOSPC). A
    // reservation (Preallocate) takes its growth from the same limit, all
    // or nothing.
    void SetDiskFullAfter(int64 Bytes);
    // A file system with Bytes free (-1: unlimited): writes past a file's
    // end and reservations take their growth from it, writes inside a file
    // cost nothing (so a reserved block file never fills up), and a write
    // whose growth does not fit writes what does, then fails with ENOSPC; a
    // reservation that does not fit reserves nothing. Space is never given
    // back. Unlike SetDiskFullAfter, the path filter applies.
    void SetFreeSpace(int64 Bytes);
    // How much of Growth fits into the free space (all of it without the
    // mode, or on a path the filter leaves alone); takes it.
    int64 TakeGrowth(const FString& Path, int64 Growth, bool bAllOrNothing);
    // Only calls on paths containing Substring are counted and failed.
    void SetPathFilter(const FString& Substring);
    // Clears every rule and counter.
    void Reset();

    int32 GetCalls(EFileOp Op) const;
    int32 GetFailures(EFileOp Op) const;
    // Calls failed because they named a path in the unreachable directory.
    int32 GetUnreachableFailures() const;
    // Writes cut short because the disk was full.
    int32 GetDiskFullFailures() const;
    // Every failure made so far, of any kind.
    int32 GetAllFailures() const;

    // Counts the call and decides whether it fails; a failing call leaves its
    // error as the thread's last file error. Used by the wrapped handles.
    bool ShouldFail(EFileOp Op, const FString& Path);
    // How many of Bytes may be written before the disk is full.
    int64 AllowWrite(int64 Bytes);
    // Takes Bytes from the disk-full limit when all of them are left.
    bool TakeSpace(int64 Bytes);

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override;
    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override;
    TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) override;
    bool FileExists(const FString& Filename) override;
    int64 FileSize(const FString& Filename) override;
    bool DeleteFile(const FString& Filename) override;
    bool MoveFile(const FString& To, const FString& From) override;
    bool SwapFiles(const FString& A, const FString& B) override;
    bool DirectoryExists(const FString& Directory) override;
    bool CreateDirectory(const FString& Directory) override;
    bool IterateDirectory(const FString& Directory, IDirectoryVisitor& Visitor) override;
    bool SyncDirectory(const FString& Directory) override;

private:
    struct FRule
    {
        int32 FailAt = 0;  // 0: no rule
        bool bAndLater = false;
        int32 Error = EIO;
    };

    // True (and the error set) when Path lies in the unreachable directory.
    bool IsUnreachable(const FString& Path);
    // True (and the error set) when the delete-and-existence mode fails Op.
    bool FailsDeleteOrExistence(EFileOp Op);

    mutable std::mutex Mutex;
    std::array<FRule, size_t(EFileOp::Count)> Rules{};
    std::array<int32, size_t(EFileOp::Count)> Calls{};
    std::array<int32, size_t(EFileOp::Count)> Failures{};
    int64 DiskBytesLeft = -1;  // -1: unlimited
    int64 FreeSpace = -1;      // -1: unlimited
    FString PathFilter;
    FString UnreachableDirectory;
    int32 UnreachableError = EACCES;
    int32 UnreachableFailures = 0;
    int32 DiskFullFailures = 0;
    int32 DeleteAndExistenceError = 0;  // 0: the mode is off
};

// Installs a fault-injecting platform file for the lifetime of the object.
class FScopedFaults
{
public:
    FScopedFaults() : Installed(Faults) {}
    FFaultInjectingPlatformFile* operator->() { return &Faults; }
    FFaultInjectingPlatformFile& Get() { return Faults; }

private:
    FFaultInjectingPlatformFile Faults;
    FScopedPlatformFile Installed;
};
