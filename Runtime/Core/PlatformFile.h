// IPlatformFile: the file system the module works through.
//
// Every file operation of the module goes through the platform file returned
// by IPlatformFile::GetPlatformPhysical(): the POSIX implementation unless a
// test installed another one with FScopedPlatformFile (a fault-injecting
// layer built on FForwardingPlatformFile, for example).
//
// What the module relies on:
//  * OpenWrite(Path, bAppend, bAllowRead): (false, false) creates or
//    truncates; (true, true) keeps the contents and positions at the end.
//    "Append" never forces writes to the end: Seek then Write writes anywhere.
//  * Handles are owned; destroying one closes it. A handle is used by one
//    thread at a time; the platform file itself may be used from any thread.
//  * A mapped handle maps the file as it is when opened. MapRegion returns a
//    view of [Offset, Offset + BytesToMap) or null when that extent lies
//    outside the file; the view stays valid until it is destroyed, and must
//    be destroyed before its handle. A handle that keeps the whole file
//    mapped may also answer GetMappedView with the address of the extent
//    itself, valid while the handle lives; null from it says only "ask
//    MapRegion", which has the last word (and layers that do not override
//    it, fault injection among them, are asked through MapRegion alone).
//  * IterateDirectory calls Visit once per entry (never "." or "..") with
//    the entry's full path, before it returns; false when the directory
//    cannot be read or the visitor asked to stop.
//  * Every call of a platform file or of one of its handles leaves the
//    calling thread's last file error behind (GetLastFileError): 0 when it
//    succeeded, the operating system's errno value when it failed. Only
//    ENOENT proves that a path does not exist; any other failure says
//    nothing about what is on disk. Layers that fail a call themselves set
//    the error they stand for.
//  * Opening (for writing, for reading, mapped) never follows a symbolic
//    link in the last component of the path and opens nothing but a regular
//    file: a link, a directory, a FIFO, a socket or a device under the name
//    fails the open (FileErrorSymbolicLink and the others below, EISDIR),
//    without waiting, as FIFOs would have an open wait. FileExists and
//    FileSize answer for regular files only, without following a link;
//    IterateDirectory reports a link as what it is, not as its target.
//    DeleteFile removes a link, never its target; SwapFiles exchanges two
//    regular files only. Directories themselves
//    (the cache directory) may be reached through links.
//  * TryLockFile takes an advisory lock that excludes other holders of the
//    same file: other processes, and other open locks in this process alike.
//    It never waits. The lock lasts while its object lives and goes with the
//    process however it ends. It binds only programs that take it, and on a
//    network file system only as far as that system carries locks between
//    machines.
#pragma once

#include "Core/CoreTypes.h"
#include "Core/SharedPointer.h"
#include "Core/String.h"

// The error of the last platform-file call this thread made: 0 when it
// succeeded, its errno value (ENOENT, EACCES, ENOSPC...) when it failed.
// Read it straight after the call whose failure is reported; the next call
// replaces it. Thread-local, so threads never see each other's errors.
CORE_API int32 GetLastFileError();
// Sets this thread's last file error. For layers that fail or complete a
// call without the operating system (test layers, forwarding wrappers).
CORE_API void SetLastFileError(int32 Error);
// True when Error is the one error that proves a path absent: "no such file".
CORE_API bool IsNoSuchFileError(int32 Error);
// The reason of an error as text: "No space left on device" for ENOSPC;
// "no error reported" for 0.
CORE_API FString DescribeFileErrorCode(int32 Error);
// The errors of a name that holds something else than a regular file, which
// the platform file never opens nor follows (no errno value says what the
// name holds; a directory gives EISDIR). None is ENOENT: the name is taken.
inline constexpr int32 FileErrorSymbolicLink = 100001;
inline constexpr int32 FileErrorFifo = 100002;
inline constexpr int32 FileErrorSocket = 100003;
inline constexpr int32 FileErrorDevice = 100004;
// True when Error says the name holds something else than a regular file:
// one of the above, or EISDIR.
CORE_API bool IsNotRegularFileError(int32 Error);
// "Path: reason", for log lines about a failed file operation; by default
// with the reason of this thread's last file error.
CORE_API FString DescribeFileError(const FString& Path, int32 Error = GetLastFileError());

class CORE_API IFileHandle
{
public:
    virtual ~IFileHandle() = default;
    virtual int64 Tell() = 0;
    virtual bool Seek(int64 NewPosition) = 0;
    // Reads exactly BytesToRead bytes at the position and advances it; false otherwise.
    virtual bool Read(uint8* Destination, int64 BytesToRead) = 0;
    // Writes exactly BytesToWrite bytes at the position and advances it; false otherwise.
    virtual bool Write(const uint8* Source, int64 BytesToWrite) = 0;
    virtual int64 Size() = 0;
    // Sets the file's length, cutting or zero-extending it.
    virtual bool Truncate(int64 NewSize) = 0;
    // Reserves disk space for the file's first NewSize bytes, growing it with
    // zeros to NewSize bytes when it is shorter, so that no write inside them
    // can fail for lack of space. False with ENOSPC when the space is not
    // there (nothing is reserved then), with EOPNOTSUPP when the file system
    // cannot reserve space at all.
    virtual bool Preallocate(int64 NewSize) = 0;
    // Forces the file's written bytes to the storage device before it
    // returns: its data and the size needed to read them back (fdatasync),
    // or with bFullFlush all of its metadata too (fsync). What was written
    // through any handle of the same file counts.
    virtual bool Flush(bool bFullFlush = false) = 0;
};

class CORE_API IMappedFileRegion
{
public:
    virtual ~IMappedFileRegion() = default;
    virtual const uint8* GetMappedPtr() const = 0;
    virtual int64 GetMappedSize() const = 0;
};

class CORE_API IMappedFileHandle
{
public:
    virtual ~IMappedFileHandle() = default;
    virtual int64 GetFileSize() const = 0;
    virtual TUniquePtr<IMappedFileRegion> MapRegion(int64 Offset, int64 BytesToMap,
                                                    bool bPreloadHint = false) = 0;
    // The bytes of [Offset, Offset + BytesToMap) in place, with no region
    // object to create and destroy, or null: the extent lies outside the
    // file, or this handle has no such view. A handle with a view leaves
    // the last file error as MapRegion would; the default leaves it as it was.
    virtual const uint8* GetMappedView(int64 /*Offset*/, int64 /*BytesToMap*/) { return nullptr; }
};

// A held advisory lock; destroying it releases the lock.
class CORE_API IFileLock
{
public:
    virtual ~IFileLock() = default;
};

enum class EFileLockResult : uint8
{
    Locked,
    // Another holder has the file locked in a conflicting way.
    HeldElsewhere,
    // The lock file could not be opened or locked at all.
    Failed,
};

class CORE_API IDirectoryVisitor
{
public:
    virtual ~IDirectoryVisitor() = default;
    // Return false to stop the iteration.
    virtual bool Visit(const char* FilenameOrDirectory, bool bIsDirectory) = 0;
};

class CORE_API IPlatformFile
{
public:
    virtual ~IPlatformFile() = default;

    // The platform file in use: the POSIX one, or a test's replacement.
    static IPlatformFile& GetPlatformPhysical();

    virtual TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend = false,
                                              bool bAllowRead = false) = 0;
    virtual TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite = false) = 0;
    virtual TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) = 0;
    virtual bool FileExists(const FString& Filename) = 0;
    // Bytes in the file, -1 when it does not exist.
    virtual int64 FileSize(const FString& Filename) = 0;
    virtual bool DeleteFile(const FString& Filename) = 0;
    // Renames From to To, replacing To atomically when it exists.
    virtual bool MoveFile(const FString& To, const FString& From) = 0;
    // Atomically exchanges the two names, both of which must exist; false
    // when the file system cannot (the caller then falls back to MoveFile).
    virtual bool SwapFiles(const FString& A, const FString& B) = 0;
    virtual bool DirectoryExists(const FString& Directory) = 0;
    // Creates one directory; true when it exists afterwards.
    virtual bool CreateDirectory(const FString& Directory) = 0;
    virtual bool IterateDirectory(const FString& Directory, IDirectoryVisitor& Visitor) = 0;
    // Locks Filename, exclusively or shared, without waiting; the file is
    // created when missing and never deleted here. A symbolic link or
    // anything but a regular file is not locked (Failed). Null unless
    // OutResult is Locked.
    virtual TUniquePtr<IFileLock> TryLockFile(const FString& Filename, bool bExclusive,
                                              EFileLockResult& OutResult) = 0;

    // Forces the directory's entries to the storage device: creations,
    // deletions, renames and exchanges of names in it made so far survive a
    // power cut once this returns true.
    virtual bool SyncDirectory(const FString& Directory) = 0;

    // Creates Directory and any missing parents.
    bool CreateDirectoryTree(const FString& Directory);
};

// Forwards every call to another platform file. Test layers derive from it
// and override only what they change.
class CORE_API FForwardingPlatformFile : public IPlatformFile
{
public:
    explicit FForwardingPlatformFile(IPlatformFile& InLower) : Lower(InLower) {}

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        return Lower.OpenWrite(Filename, bAppend, bAllowRead);
    }
    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override
    {
        return Lower.OpenRead(Filename, bAllowWrite);
    }
    TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) override
    {
        return Lower.OpenMapped(Filename);
    }
    bool FileExists(const FString& Filename) override { return Lower.FileExists(Filename); }
    int64 FileSize(const FString& Filename) override { return Lower.FileSize(Filename); }
    bool DeleteFile(const FString& Filename) override { return Lower.DeleteFile(Filename); }
    bool MoveFile(const FString& To, const FString& From) override
    {
        return Lower.MoveFile(To, From);
    }
    bool SwapFiles(const FString& A, const FString& B) override { return Lower.SwapFiles(A, B); }
    bool DirectoryExists(const FString& Directory) override
    {
        return Lower.DirectoryExists(Directory);
    }
    bool CreateDirectory(const FString& Directory) override
    {
        return Lower.CreateDirectory(Directory);
    }
    bool IterateDirectory(const FString& Directory, IDirectoryVisitor& Visitor) override
    {
        return Lower.IterateDirectory(Directory, Visitor);
    }
    TUniquePtr<IFileLock> TryLockFile(const FString& Filename, bool bExclusive,
                                      EFileLockResult& OutResult) override
    {
        return Lower.TryLockFile(Filename, bExclusive, OutResult);
    }

    bool SyncDirectory(const FString& Directory) override { return Lower.SyncDirectory(Directory); }

protected:
    IPlatformFile& Lower;
};

// Makes PlatformFile the one GetPlatformPhysical returns while it lives.
// Install it before the code under test opens anything, remove it after the
// handles it produced are closed.
class CORE_API FScopedPlatformFile
{
public:
    explicit FScopedPlatformFile(IPlatformFile& PlatformFile);
    ~FScopedPlatformFile();
    FScopedPlatformFile(const FScopedPlatformFile&) = delete;
    FScopedPlatformFile& operator=(const FScopedPlatformFile&) = delete;

private:
    IPlatformFile* Previous;
};

// The POSIX implementation, whatever is installed.
CORE_API IPlatformFile& GetPosixPlatformFile();
