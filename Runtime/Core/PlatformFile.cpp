#include "Core/PlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/fs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
thread_local int32 LastFileError = 0;

// Records the outcome of one system call: 0 on success, errno otherwise.
// Called straight after the call, before anything else can change errno.
bool Outcome(bool bSucceeded)
{
    LastFileError = bSucceeded ? 0 : errno;
    return bSucceeded;
}

// A failure the operating system did not report as an errno value (a read
// that met the end of the file, a write of nothing): Error stands for it.
bool Failed(int32 Error)
{
    LastFileError = Error;
    return false;
}

// The error that stands for a name holding Mode's kind of file.
int32 GetKindError(mode_t Mode)
{
    if (S_ISLNK(Mode))
    {
        return FileErrorSymbolicLink;
    }
    if (S_ISDIR(Mode))
    {
        return EISDIR;
    }
    if (S_ISFIFO(Mode))
    {
        return FileErrorFifo;
    }
    if (S_ISSOCK(Mode))
    {
        return FileErrorSocket;
    }
    return FileErrorDevice;
}

// Opens Path only when it is a regular file, without following a link in its
// last component. A name that holds something else is not opened at all
// where that can be seen beforehand; the open itself never follows a link
// and never waits (a FIFO's open would wait for a writer for ever), and what
// it opened is checked once more, so a name swapped in between fails too.
// The descriptor, or -1 with the error left behind. Info receives what the
// check of the open descriptor found, so that a caller needing the size does
// not ask the file system a second time.
int OpenRegularFile(const FString& Path, int Flags, struct stat& Info)
{
    if (lstat(*Path, &Info) == 0 && !S_ISREG(Info.st_mode))
    {
        Failed(GetKindError(Info.st_mode));
        return -1;
    }
    const int Fd = open(*Path, Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (Fd < 0)
    {
        const int32 Error = errno;
        // ELOOP is what a link gives under O_NOFOLLOW, ENXIO a FIFO without
        // a reader: say what the name holds when it is not a regular file.
        Failed(lstat(*Path, &Info) == 0 && !S_ISREG(Info.st_mode) ? GetKindError(Info.st_mode)
                                                                   : Error);
        return -1;
    }
    if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))
    {
        const int32 Error = errno;
        const bool bStat = fstat(Fd, &Info) == 0;
        close(Fd);
        Failed(bStat ? GetKindError(Info.st_mode) : Error);
        return -1;
    }
    LastFileError = 0;
    return Fd;
}

int OpenRegularFile(const FString& Path, int Flags)
{
    struct stat Info;
    return OpenRegularFile(Path, Flags, Info);
}

// Positioned I/O keeps a handle free of shared kernel file offsets, so a
// Seek is only bookkeeping and a Read or Write is one system call.
class FPosixFileHandle final : public IFileHandle
{
public:
    FPosixFileHandle(int InFd, int64 InPosition) : Fd(InFd), Position(InPosition) {}
    ~FPosixFileHandle() override { close(Fd); }

    int64 Tell() override { return Position; }
    bool Seek(int64 NewPosition) override
    {
        if (NewPosition < 0)
        {
            return Failed(EINVAL);
        }
        Position = NewPosition;
        return Outcome(true);
    }
    bool Read(uint8* Destination, int64 BytesToRead) override
    {
        while (BytesToRead > 0)
        {
            const ssize_t Got = pread(Fd, Destination, static_cast<size_t>(BytesToRead), Position);
            if (Got < 0 && errno == EINTR)
            {
                continue;
            }
            if (Got < 0)
            {
                return Outcome(false);
            }
            if (Got == 0)
            {
                return Failed(ENODATA);  // the file ends before the bytes asked for
            }
            Destination += Got;
            BytesToRead -= Got;
            Position += Got;
        }
        return Outcome(true);
    }
    bool Write(const uint8* Source, int64 BytesToWrite) override
    {
        while (BytesToWrite > 0)
        {
            const ssize_t Put = pwrite(Fd, Source, static_cast<size_t>(BytesToWrite), Position);
            if (Put < 0 && errno == EINTR)
            {
                continue;
            }
            if (Put < 0)
            {
                return Outcome(false);
            }
            if (Put == 0)
            {
                return Failed(EIO);
            }
            Source += Put;
            BytesToWrite -= Put;
            Position += Put;
        }
        return Outcome(true);
    }
    int64 Size() override
    {
        struct stat Info;
        return Outcome(fstat(Fd, &Info) == 0) ? static_cast<int64>(Info.st_size) : -1;
    }
    bool Truncate(int64 NewSize) override
    {
        return NewSize < 0 ? Failed(EINVAL) : Outcome(ftruncate(Fd, NewSize) == 0);
    }
    bool Flush(bool bFullFlush) override
    {
        return Outcome(bFullFlush ? fsync(Fd) == 0 : fdatasync(Fd) == 0);
    }
    // fallocate itself, not posix_fallocate: where the file system cannot
    // reserve, the C library's fallback writes a byte into every block, which
    // is slow for large files and still fails part-way on a full disk.
    bool Preallocate(int64 NewSize) override
    {
        if (NewSize < 0)
        {
            return Failed(EINVAL);
        }
        if (NewSize == 0)
        {
            return Outcome(true);
        }
        int Result = 0;
        do
        {
            Result = fallocate(Fd, 0, 0, NewSize);
        } while (Result != 0 && errno == EINTR);
        if (Result != 0 && errno == ENOTSUP)
        {
            return Failed(EOPNOTSUPP);
        }
        return Outcome(Result == 0);
    }

private:
    int Fd;
    int64 Position;
};

class FPosixMappedRegion final : public IMappedFileRegion
{
public:
    FPosixMappedRegion(const uint8* InPtr, int64 InSize) : Ptr(InPtr), Size(InSize) {}
    const uint8* GetMappedPtr() const override { return Ptr; }
    int64 GetMappedSize() const override { return Size; }

private:
    const uint8* Ptr;
    int64 Size;
};

// The whole file is mapped once when the handle opens; a region is a view
// into that mapping, so mapping a range per read costs no system call and
// pages stay mapped across reads. Mapping a block file of gigabytes costs
// only address space: nothing is read or prefaulted at open (no
// MAP_POPULATE), because a cold file would then be read whole before the
// first item. Measured against pread of warm 4 KiB to 1 MiB ranges, a view
// plus a copy is as fast or faster (BENCHMARKS.md).
class FPosixMappedFileHandle final : public IMappedFileHandle
{
public:
    FPosixMappedFileHandle(void* InBase, int64 InSize) : Base(InBase), Size(InSize) {}
    ~FPosixMappedFileHandle() override
    {
        if (Base)
        {
            munmap(Base, static_cast<size_t>(Size));
        }
    }
    int64 GetFileSize() const override { return Size; }
    const uint8* GetMappedView(int64 Offset, int64 BytesToMap) override
    {
        if (!Contains(Offset, BytesToMap))
        {
            Failed(EINVAL);
            return nullptr;
        }
        LastFileError = 0;
        return static_cast<const uint8*>(Base) + Offset;
    }
    TUniquePtr<IMappedFileRegion> MapRegion(int64 Offset, int64 BytesToMap,
                                            bool bPreloadHint) override
    {
        if (!Contains(Offset, BytesToMap))
        {
            Failed(EINVAL);
            return nullptr;
        }
        const uint8* Start = static_cast<const uint8*>(Base) + Offset;
        if (bPreloadHint && BytesToMap > 0)
        {
            // Start reading the pages in now; only a hint, so its result
            // does not matter.
            static const uintptr_t PageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
            const uintptr_t First = reinterpret_cast<uintptr_t>(Start) & ~PageMask;
            const uintptr_t End =
                reinterpret_cast<uintptr_t>(Start) + static_cast<uintptr_t>(BytesToMap);
            madvise(reinterpret_cast<void*>(First), End - First, MADV_WILLNEED);
        }
        Outcome(true);
        return MakeUnique<FPosixMappedRegion>(Start, BytesToMap);
    }

private:
    bool Contains(int64 Offset, int64 BytesToMap) const
    {
        return Offset >= 0 && BytesToMap >= 0 && Offset <= Size && BytesToMap <= Size - Offset &&
               Base;
    }

    void* Base;
    int64 Size;
};

// flock locks belong to the open file description, so two descriptors of
// one process exclude each other exactly as two processes do, and the kernel
// drops the lock when the descriptor closes, also when the process dies.
class FPosixFileLock final : public IFileLock
{
public:
    explicit FPosixFileLock(int InFd) : Fd(InFd) {}
    ~FPosixFileLock() override { close(Fd); }

private:
    int Fd;
};

class FPosixPlatformFile final : public IPlatformFile
{
public:
    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        int Flags = (bAllowRead ? O_RDWR : O_WRONLY) | O_CREAT;
        if (!bAppend)
        {
            Flags |= O_TRUNC;
        }
        struct stat Info;
        const int Fd = OpenRegularFile(Filename, Flags, Info);
        if (Fd < 0)
        {
            return nullptr;
        }
        const int64 Position = bAppend ? static_cast<int64>(Info.st_size) : 0;
        Outcome(true);
        return MakeUnique<FPosixFileHandle>(Fd, Position);
    }

    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override
    {
        const int Fd = OpenRegularFile(Filename, bAllowWrite ? O_RDWR : O_RDONLY);
        if (Fd < 0)
        {
            return nullptr;
        }
        return MakeUnique<FPosixFileHandle>(Fd, 0);
    }

    TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) override
    {
        struct stat Info;
        const int Fd = OpenRegularFile(Filename, O_RDONLY, Info);
        if (Fd < 0)
        {
            return nullptr;
        }
        const int64 Size = static_cast<int64>(Info.st_size);
        void* Base = nullptr;
        if (Size > 0)
        {
            Base = mmap(nullptr, static_cast<size_t>(Size), PROT_READ, MAP_SHARED, Fd, 0);
            if (!Outcome(Base != MAP_FAILED))
            {
                close(Fd);
                return nullptr;
            }
        }
        close(Fd);  // the mapping keeps the file alive
        LastFileError = 0;
        return MakeUnique<FPosixMappedFileHandle>(Base, Size);
    }

    // Something else than a regular file under the name exists, so the
    // error is not ENOENT: the name is taken, not free.
    bool FileExists(const FString& Filename) override
    {
        struct stat Info;
        if (!Outcome(lstat(*Filename, &Info) == 0))
        {
            return false;
        }
        return S_ISREG(Info.st_mode) || Failed(GetKindError(Info.st_mode));
    }

    int64 FileSize(const FString& Filename) override
    {
        struct stat Info;
        if (!Outcome(lstat(*Filename, &Info) == 0))
        {
            return -1;
        }
        if (!S_ISREG(Info.st_mode))
        {
            Failed(GetKindError(Info.st_mode));
            return -1;
        }
        return static_cast<int64>(Info.st_size);
    }

    bool DeleteFile(const FString& Filename) override { return Outcome(unlink(*Filename) == 0); }

    bool MoveFile(const FString& To, const FString& From) override
    {
        return Outcome(rename(*From, *To) == 0);
    }

    // Only two regular files trade names: exchanged with a directory or a
    // link, the file's name would go on holding that thing.
    bool SwapFiles(const FString& A, const FString& B) override
    {
        for (const FString* Path : {&A, &B})
        {
            struct stat Info;
            if (lstat(**Path, &Info) == 0 && !S_ISREG(Info.st_mode))
            {
                return Failed(GetKindError(Info.st_mode));
            }
        }
        return Outcome(syscall(SYS_renameat2, AT_FDCWD, *A, AT_FDCWD, *B, RENAME_EXCHANGE) == 0);
    }

    bool DirectoryExists(const FString& Directory) override
    {
        struct stat Info;
        if (!Outcome(stat(*Directory, &Info) == 0))
        {
            return false;
        }
        return S_ISDIR(Info.st_mode) || Failed(ENOTDIR);
    }

    bool CreateDirectory(const FString& Directory) override
    {
        if (Outcome(mkdir(*Directory, 0755) == 0))
        {
            return true;
        }
        const int32 Error = LastFileError;
        return Error == EEXIST ? DirectoryExists(Directory) : Failed(Error);
    }

    bool IterateDirectory(const FString& Directory, IDirectoryVisitor& Visitor) override
    {
        DIR* Dir = opendir(*Directory);
        if (!Outcome(Dir != nullptr))
        {
            return false;
        }
        bool bResult = true;
        while (struct dirent* Entry = readdir(Dir))
        {
            const std::string_view Name(Entry->d_name);
            if (Name == "." || Name == "..")
            {
                continue;
            }
            const FString Path = Directory / Name;
            // A link is reported as what it is, whatever its target: the
            // entry is not a directory, and deleting it removes the link.
            bool bIsDirectory = Entry->d_type == DT_DIR;
            if (Entry->d_type == DT_UNKNOWN)
            {
                struct stat Info;
                bIsDirectory = lstat(*Path, &Info) == 0 && S_ISDIR(Info.st_mode);
            }
            if (!Visitor.Visit(*Path, bIsDirectory))
            {
                bResult = false;
                break;
            }
        }
        closedir(Dir);
        // The visitor's own calls left their errors; the iteration's is its own.
        LastFileError = bResult ? 0 : ECANCELED;
        return bResult;
    }

    TUniquePtr<IFileLock> TryLockFile(const FString& Filename, bool bExclusive,
                                      EFileLockResult& OutResult) override
    {
        OutResult = EFileLockResult::Failed;
        // Read-only is enough for flock, and lets a reader lock a store it
        // may not write. Opened as every other file is, so a link cannot
        // make the lock land elsewhere and a FIFO cannot stall the open.
        int Fd = OpenRegularFile(Filename, O_RDONLY);
        if (Fd < 0 && IsNoSuchFileError(LastFileError))
        {
            Fd = OpenRegularFile(Filename, O_RDONLY | O_CREAT);
        }
        if (Fd < 0)
        {
            return nullptr;
        }
        int Result;
        do
        {
            Result = flock(Fd, (bExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
        } while (Result != 0 && errno == EINTR);
        if (!Outcome(Result == 0))
        {
            if (LastFileError == EWOULDBLOCK)
            {
                OutResult = EFileLockResult::HeldElsewhere;
            }
            close(Fd);
            return nullptr;
        }
        OutResult = EFileLockResult::Locked;
        return MakeUnique<FPosixFileLock>(Fd);
    }

    bool SyncDirectory(const FString& Directory) override
    {
        const int Fd = open(*Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (Fd < 0)
        {
            return Outcome(false);
        }
        const bool bSynced = Outcome(fsync(Fd) == 0);
        const int32 Error = GetLastFileError();
        close(Fd);
        SetLastFileError(Error);
        return bSynced;
    }
};

std::atomic<IPlatformFile*> Installed{nullptr};
}  // namespace

int32 GetLastFileError()
{
    return LastFileError;
}

void SetLastFileError(int32 Error)
{
    LastFileError = Error;
}

bool IsNoSuchFileError(int32 Error)
{
    return Error == ENOENT;
}

bool IsNotRegularFileError(int32 Error)
{
    return Error == EISDIR || Error == FileErrorSymbolicLink || Error == FileErrorFifo ||
           Error == FileErrorSocket || Error == FileErrorDevice;
}

FString DescribeFileErrorCode(int32 Error)
{
    switch (Error)
    {
        case 0:
            return FString("no error reported");
        case FileErrorSymbolicLink:
            return FString("a symbolic link, which is never followed");
        case FileErrorFifo:
            return FString("a FIFO, not a regular file");
        case FileErrorSocket:
            return FString("a socket, not a regular file");
        case FileErrorDevice:
            return FString("a device, not a regular file");
        case EISDIR:
            return FString("a directory, not a regular file");
        default:
            break;
    }
    char Buffer[256];
    // The GNU strerror_r returns the text, which may or may not be Buffer.
    const char* Text = strerror_r(Error, Buffer, sizeof(Buffer));
    return FString(Text);
}

FString DescribeFileError(const FString& Path, int32 Error)
{
    return FString::Printf("%s: %s", *Path, *DescribeFileErrorCode(Error));
}

IPlatformFile& GetPosixPlatformFile()
{
    static FPosixPlatformFile* Instance = new FPosixPlatformFile();
    return *Instance;
}

IPlatformFile& IPlatformFile::GetPlatformPhysical()
{
    IPlatformFile* Current = Installed.load(std::memory_order_acquire);
    return Current ? *Current : GetPosixPlatformFile();
}

bool IPlatformFile::CreateDirectoryTree(const FString& Directory)
{
    if (Directory.IsEmpty())
    {
        SetLastFileError(EINVAL);
        return false;
    }
    if (DirectoryExists(Directory))
    {
        return true;
    }
    const std::string& Text = Directory.ToStd();
    for (size_t Slash = Text.find('/', 1); Slash != std::string::npos;
         Slash = Text.find('/', Slash + 1))
    {
        const FString Parent(Text.substr(0, Slash));
        if (!DirectoryExists(Parent))
        {
            CreateDirectory(Parent);
        }
    }
    return CreateDirectory(Directory);
}

FScopedPlatformFile::FScopedPlatformFile(IPlatformFile& PlatformFile)
    : Previous(Installed.exchange(&PlatformFile))
{
}

FScopedPlatformFile::~FScopedPlatformFile()
{
    Installed.store(Previous);
}
