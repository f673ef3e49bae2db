// A platform file that fails chosen calls, for tests of failure paths.
//
// Every call is counted per kind of operation. A rule makes the Nth call of a
// kind fail (and optionally every later one); a disk-full limit makes writes
// fail once a number of bytes has been written, after writing what fits.
// Install it with FScopedPlatformFile (the fixture FScopedFaults does both).
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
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
    Count
};

const char* ToString(EFileOp Op);

class FFaultInjectingPlatformFile : public FForwardingPlatformFile
{
public:
    explicit FFaultInjectingPlatformFile(IPlatformFile& InLower = GetPosixPlatformFile());

    // Fails call number N (1-based, counted from now) of Op; with bAndLater
    // every call after it fails too.
    void FailNth(EFileOp Op, int32 N, bool bAndLater = false);
    void FailAll(EFileOp Op) { FailNth(Op, 1, true); }
    // Writes fail once Bytes more bytes have been written; a write that
    // crosses the limit writes the bytes that fit, then fails.
    void SetDiskFullAfter(int64 Bytes);
    // Only calls on paths containing Substring are counted and failed.
    void SetPathFilter(const FString& Substring);
    // Clears every rule and counter.
    void Reset();

    int32 GetCalls(EFileOp Op) const;
    int32 GetFailures(EFileOp Op) const;

    // Counts the call and decides whether it fails. Used by the wrapped handles.
    bool ShouldFail(EFileOp Op, const FString& Path);
    // How many of Bytes may be written before the disk is full.
    int64 AllowWrite(int64 Bytes);

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override;
    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override;
    TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) override;
    bool FileExists(const FString& Filename) override;
    bool DeleteFile(const FString& Filename) override;
    bool MoveFile(const FString& To, const FString& From) override;
    bool SwapFiles(const FString& A, const FString& B) override;
    bool CreateDirectory(const FString& Directory) override;
    bool IterateDirectory(const FString& Directory, IDirectoryVisitor& Visitor) override;

private:
    struct FRule
    {
        int32 FailAt = 0;  // 0: no rule
        bool bAndLater = false;
    };

    mutable std::mutex Mutex;
    std::array<FRule, size_t(EFileOp::Count)> Rules{};
    std::array<int32, size_t(EFileOp::Count)> Calls{};
    std::array<int32, size_t(EFileOp::Count)> Failures{};
    int64 DiskBytesLeft = -1;  // -1: unlimited
    FString PathFilter;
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
