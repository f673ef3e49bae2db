/*
 * Passes file operations down to a lower platform file and makes chosen ones fail, so that tests
 * can drive error paths. A call on a path goes through the checks for an unreachable directory and
 * for the rules of its operation before it reaches Lower. Opened files come back wrapped in
 * handles that consult the same object on later calls, so a rule set after opening still applies
 * to them. Writes and reservations also draw on two byte budgets. The rules, counters and budgets
 * sit behind one mutex, which each check takes and releases by itself, so checks must not call one
 * another while holding it.
 */
#include "FaultInjectingPlatformFile.h"

#include <algorithm>

const char* ToString(EFileOp Op)
{
    switch (Op)
    {
        case EFileOp::Create:
            return "Create";
        case EFileOp::OpenWrite:
            return "OpenWrite";
        case EFileOp::OpenRead:
            return "OpenRead";
        case EFileOp::OpenMapped:
            return "OpenMapped";
        case EFileOp::MapRegion:
            return "MapRegion";
        case EFileOp::Read:
            return "Read";
        case EFileOp::Write:
            return "Write";
        case EFileOp::Seek:
            return "Seek";
        case EFileOp::Truncate:
            return "Truncate";
        case EFileOp::Delete:
            return "Delete";
        case EFileOp::Move:
            return "Move";
        case EFileOp::IterateDirectory:
            return "IterateDirectory";
        case EFileOp::FileExists:
            return "FileExists";
        case EFileOp::CreateDirectory:
            return "CreateDirectory";
        case EFileOp::Preallocate:
            return "Preallocate";
        case EFileOp::Flush:
            return "Flush";
        case EFileOp::FullFlush:
            return "FullFlush";
        case EFileOp::SyncDirectory:
            return "SyncDirectory";
        // Count is no operation; it shares the "?" with values outside the enumeration.
        case EFileOp::Count:
            break;
    }
    return "?";
}

namespace
{
// Owns the real handle but merely refers to Owner, so it must not be used after the platform file
// is gone. Path is kept because the filter is matched at each call, not at opening.
class FFaultyHandle final : public IFileHandle
{
public:
    FFaultyHandle(TUniquePtr<IFileHandle> InInner, FFaultInjectingPlatformFile& InOwner,
                  FString InPath)
        : Inner(std::move(InInner)), Owner(InOwner), Path(std::move(InPath))
    {
    }
    int64 Tell() override { return Inner->Tell(); }
    bool Seek(int64 NewPosition) override
    {
        // The rule is asked first, so an injected failure leaves the real position where it was.
        return !Owner.ShouldFail(EFileOp::Seek, Path) && Inner->Seek(NewPosition);
    }
    bool Read(uint8* Destination, int64 BytesToRead) override
    {
        return !Owner.ShouldFail(EFileOp::Read, Path) && Inner->Read(Destination, BytesToRead);
    }
    bool Write(const uint8* Source, int64 BytesToWrite) override
    {
        // A failure by rule writes nothing, unlike the full disk below, which lets a first part
        // through.
        if (Owner.ShouldFail(EFileOp::Write, Path))
        {
            return false;
        }
        // What fits: the free space bounds the growth past the end, the
        // disk-full limit every byte.
        const int64 Growth = std::max<int64>(0, Inner->Tell() + BytesToWrite - Inner->Size());
        // With a size of 100, a position of 90 and 30 bytes to write, Growth is 20. If 5 bytes are
        // free, Fits is 30 - (20 - 5) = 15: 10 bytes overwrite and 5 extend the file.
        const int64 Fits = BytesToWrite - (Growth - Owner.TakeGrowth(Path, Growth, false));
        // Charged with Fits, so bytes the free space has already refused do not use up this limit.
        const int64 Allowed = Owner.AllowWrite(Fits);
        if (Allowed < BytesToWrite)
        {
            if (Allowed > 0)
            {
                // The part that fits reaches the file and moves its position, so callers meet a
                // torn write. The result is ignored because the call fails either way.
                Inner->Write(Source, Allowed);
            }
            // Set after the partial write, which could otherwise leave a different last error.
            SetLastFileError(ENOSPC);
            return false;
        }
        return Inner->Write(Source, BytesToWrite);
    }
    int64 Size() override { return Inner->Size(); }
    bool Truncate(int64 NewSize) override
    {
        return !Owner.ShouldFail(EFileOp::Truncate, Path) && Inner->Truncate(NewSize);
    }
    bool Flush(bool bFullFlush) override
    {
        // The two kinds of flush have separate counters, so a test can fail one and let the other
        // pass.
        return !Owner.ShouldFail(bFullFlush ? EFileOp::FullFlush : EFileOp::Flush, Path) &&
               Inner->Flush(bFullFlush);
    }
    // A reservation takes its growth from the free space and the disk-full
    // limit, all or none.
    bool Preallocate(int64 NewSize) override
    {
        if (Owner.ShouldFail(EFileOp::Preallocate, Path))
        {
            return false;
        }
        const int64 Growth = NewSize - Inner->Size();
        // Keeping or reducing the size takes no space. When the free space refuses, TakeSpace is
        // not reached and the disk-full limit stays as it was.
        if (Growth > 0 &&
            (Owner.TakeGrowth(Path, Growth, true) < Growth || !Owner.TakeSpace(Growth)))
        {
            SetLastFileError(ENOSPC);
            return false;
        }
        return Inner->Preallocate(NewSize);
    }

private:
    TUniquePtr<IFileHandle> Inner;
    FFaultInjectingPlatformFile& Owner;
    FString Path;
};

// Can fail the mapping of a region, but hands out the real region, so access to mapped bytes is
// not intercepted.
class FFaultyMappedHandle final : public IMappedFileHandle
{
public:
    FFaultyMappedHandle(TUniquePtr<IMappedFileHandle> InInner, FFaultInjectingPlatformFile& InOwner,
                        FString InPath)
        : Inner(std::move(InInner)), Owner(InOwner), Path(std::move(InPath))
    {
    }
    int64 GetFileSize() const override { return Inner->GetFileSize(); }
    TUniquePtr<IMappedFileRegion> MapRegion(int64 Offset, int64 BytesToMap, bool bPreload) override
    {
        if (Owner.ShouldFail(EFileOp::MapRegion, Path))
        {
            return nullptr;
        }
        return Inner->MapRegion(Offset, BytesToMap, bPreload);
    }

private:
    TUniquePtr<IMappedFileHandle> Inner;
    FFaultInjectingPlatformFile& Owner;
    FString Path;
};
}  // namespace

FFaultInjectingPlatformFile::FFaultInjectingPlatformFile(IPlatformFile& InLower)
    : FForwardingPlatformFile(InLower)
{
}

// N counts from now: after 3 counted calls, N = 2 stores 5, the second call from here. An
// operation has one rule, and a new one replaces it.
void FFaultInjectingPlatformFile::FailNth(EFileOp Op, int32 N, bool bAndLater, int32 Error)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    Rules[size_t(Op)] = FRule{Calls[size_t(Op)] + N, bAndLater, Error};
}

void FFaultInjectingPlatformFile::SetUnreachableDirectory(const FString& Directory, int32 Error)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    UnreachableDirectory = Directory;
    UnreachableError = Error;
}

void FFaultInjectingPlatformFile::FailDeleteAndExistenceCheck(int32 Error)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    DeleteAndExistenceError = Error;
}

// Bounds the bytes written, overwrites included, plus the growth of reservations. Zero refuses the
// next byte; a negative value lifts the limit.
void FFaultInjectingPlatformFile::SetDiskFullAfter(int64 Bytes)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    DiskBytesLeft = Bytes;
}

// Narrows the FailNth rules and the free space. The disk-full limit, the unreachable directory and
// the delete and existence error ignore it.
void FFaultInjectingPlatformFile::SetPathFilter(const FString& Substring)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    PathFilter = Substring;
}

void FFaultInjectingPlatformFile::Reset()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    Rules = {};
    Calls = {};
    Failures = {};
    // Negative means no limit; zero would mean a full disk.
    DiskBytesLeft = -1;
    FreeSpace = -1;
    PathFilter = FString();
    UnreachableDirectory = FString();
    UnreachableError = EACCES;
    UnreachableFailures = 0;
    DiskFullFailures = 0;
    DeleteAndExistenceError = 0;
}

int32 FFaultInjectingPlatformFile::GetCalls(EFileOp Op) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return Calls[size_t(Op)];
}

int32 FFaultInjectingPlatformFile::GetFailures(EFileOp Op) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return Failures[size_t(Op)];
}

int32 FFaultInjectingPlatformFile::GetUnreachableFailures() const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return UnreachableFailures;
}

int32 FFaultInjectingPlatformFile::GetDiskFullFailures() const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return DiskFullFailures;
}

// Adds the counters under one lock instead of calling the getters, which would lock the same
// non-recursive mutex again.
int32 FFaultInjectingPlatformFile::GetAllFailures() const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    int32 Total = UnreachableFailures + DiskFullFailures;
    for (const int32 Count : Failures)
    {
        Total += Count;
    }
    return Total;
}

// Counts a failure and sets the last error when it returns true, so it is more than a query.
bool FFaultInjectingPlatformFile::IsUnreachable(const FString& Path)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    if (UnreachableDirectory.IsEmpty())
    {
        return false;
    }
    const std::string& Text = Path.ToStd();
    const std::string& Directory = UnreachableDirectory.ToStd();
    // The prefix must end at a path separator: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
    // The texts are compared as given, without normalising. The empty check above keeps back()
    // valid.
    const bool bInside = Text.compare(0, Directory.size(), Directory) == 0 &&
                         (Text.size() == Directory.size() || Text[Directory.size()] == '/' ||
                          Directory.back() == '/');
    if (!bInside)
    {
        return false;
    }
    ++UnreachableFailures;
    SetLastFileError(UnreachableError);
    return true;
}

// Fails regardless of path and FailNth rules. It counts the call itself because callers then skip
// ShouldFail; when inactive it counts nothing and leaves that to ShouldFail.
bool FFaultInjectingPlatformFile::FailsDeleteOrExistence(EFileOp Op)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    if (DeleteAndExistenceError == 0)
    {
        return false;
    }
    ++Calls[size_t(Op)];
    ++Failures[size_t(Op)];
    SetLastFileError(DeleteAndExistenceError);
    return true;
}

bool FFaultInjectingPlatformFile::ShouldFail(EFileOp Op, const FString& Path)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    // Calls outside the filter are not counted, so they do not bring a rule nearer to its Nth
    // call.
    if (!PathFilter.IsEmpty() && !Path.Contains(PathFilter.View(), ESearchCase::CaseSensitive))
    {
        return false;
    }
    const int32 Call = ++Calls[size_t(Op)];
    const FRule& Rule = Rules[size_t(Op)];
    // FailAt 0 means no rule. With FailAt 5, call 5 fails and call 6 passes, unless bAndLater is
    // set, when 6 and later fail too.
    const bool bFail =
        Rule.FailAt > 0 && (Call == Rule.FailAt || (Rule.bAndLater && Call > Rule.FailAt));
    if (bFail)
    {
        ++Failures[size_t(Op)];
        SetLastFileError(Rule.Error);
    }
    return bFail;
}

// Bounds growth past the end of files. Truncating or deleting gives nothing back to it.
void FFaultInjectingPlatformFile::SetFreeSpace(int64 Bytes)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    FreeSpace = Bytes;
}

// Returns how much of Growth is granted. With 100 bytes free and a growth of 150, a write gets 100
// and leaves 0, while an all-or-nothing request gets 0 and leaves 100.
int64 FFaultInjectingPlatformFile::TakeGrowth(const FString& Path, int64 Growth, bool bAllOrNothing)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    if (FreeSpace < 0 || Growth <= 0 ||
        (!PathFilter.IsEmpty() && !Path.Contains(PathFilter.View(), ESearchCase::CaseSensitive)))
    {
        return Growth;
    }
    if (Growth > FreeSpace)
    {
        ++DiskFullFailures;
        if (bAllOrNothing)
        {
            return 0;
        }
    }
    const int64 Taken = std::min(Growth, FreeSpace);
    FreeSpace -= Taken;
    return Taken;
}

bool FFaultInjectingPlatformFile::TakeSpace(int64 Bytes)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    if (DiskBytesLeft < 0)
    {
        return true;
    }
    // A request equal to what is left passes and leaves 0, which still counts as a limit.
    if (Bytes > DiskBytesLeft)
    {
        ++DiskFullFailures;
        return false;
    }
    DiskBytesLeft -= Bytes;
    return true;
}

// With a limit of 8292, a write of 8192 passes and leaves 100; a following write of 16384 is
// allowed 100 and adds one failure.
int64 FFaultInjectingPlatformFile::AllowWrite(int64 Bytes)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    if (DiskBytesLeft < 0)
    {
        return Bytes;
    }
    const int64 Allowed = Bytes < DiskBytesLeft ? Bytes : DiskBytesLeft;
    DiskBytesLeft -= Allowed;
    DiskFullFailures += Allowed < Bytes ? 1 : 0;
    return Allowed;
}

TUniquePtr<IFileHandle> FFaultInjectingPlatformFile::OpenWrite(const FString& Filename,
                                                               bool bAppend, bool bAllowRead)
{
    // Opening without bAppend counts as Create, so rules for OpenWrite do not touch it.
    if (IsUnreachable(Filename) ||
        ShouldFail(bAppend ? EFileOp::OpenWrite : EFileOp::Create, Filename))
    {
        return nullptr;
    }
    TUniquePtr<IFileHandle> Inner = Lower.OpenWrite(Filename, bAppend, bAllowRead);
    // A genuine failure below is passed on without being counted as injected.
    if (!Inner)
    {
        return nullptr;
    }
    return MakeUnique<FFaultyHandle>(std::move(Inner), *this, Filename);
}

TUniquePtr<IFileHandle> FFaultInjectingPlatformFile::OpenRead(const FString& Filename,
                                                              bool bAllowWrite)
{
    if (IsUnreachable(Filename) || ShouldFail(EFileOp::OpenRead, Filename))
    {
        return nullptr;
    }
    TUniquePtr<IFileHandle> Inner = Lower.OpenRead(Filename, bAllowWrite);
    if (!Inner)
    {
        return nullptr;
    }
    return MakeUnique<FFaultyHandle>(std::move(Inner), *this, Filename);
}

TUniquePtr<IMappedFileHandle> FFaultInjectingPlatformFile::OpenMapped(const FString& Filename)
{
    if (IsUnreachable(Filename) || ShouldFail(EFileOp::OpenMapped, Filename))
    {
        return nullptr;
    }
    TUniquePtr<IMappedFileHandle> Inner = Lower.OpenMapped(Filename);
    if (!Inner)
    {
        return nullptr;
    }
    return MakeUnique<FFaultyMappedHandle>(std::move(Inner), *this, Filename);
}

bool FFaultInjectingPlatformFile::FileExists(const FString& Filename)
{
    // The order lets a call be counted once, by whichever check decides it. An injected failure
    // returns false, just like a missing file; the last error tells them apart.
    return !IsUnreachable(Filename) && !FailsDeleteOrExistence(EFileOp::FileExists) &&
           !ShouldFail(EFileOp::FileExists, Filename) && Lower.FileExists(Filename);
}

int64 FFaultInjectingPlatformFile::FileSize(const FString& Filename)
{
    // Shares the existence error but does not ask ShouldFail, so a FailNth rule for FileExists
    // leaves it alone.
    if (IsUnreachable(Filename) || FailsDeleteOrExistence(EFileOp::FileExists))
    {
        return -1;
    }
    return Lower.FileSize(Filename);
}

bool FFaultInjectingPlatformFile::DeleteFile(const FString& Filename)
{
    return !IsUnreachable(Filename) && !FailsDeleteOrExistence(EFileOp::Delete) &&
           !ShouldFail(EFileOp::Delete, Filename) && Lower.DeleteFile(Filename);
}

bool FFaultInjectingPlatformFile::MoveFile(const FString& To, const FString& From)
{
    // Either end may be unreachable, but the path filter is matched against the destination.
    return !IsUnreachable(From) && !IsUnreachable(To) && !ShouldFail(EFileOp::Move, To) &&
           Lower.MoveFile(To, From);
}

bool FFaultInjectingPlatformFile::SwapFiles(const FString& A, const FString& B)
{
    // Counts as a Move, with B as the path for the filter.
    return !IsUnreachable(A) && !IsUnreachable(B) && !ShouldFail(EFileOp::Move, B) &&
           Lower.SwapFiles(A, B);
}

bool FFaultInjectingPlatformFile::DirectoryExists(const FString& Directory)
{
    // Has no operation of its own, so an unreachable directory is the one fault that applies.
    return !IsUnreachable(Directory) && Lower.DirectoryExists(Directory);
}

bool FFaultInjectingPlatformFile::CreateDirectory(const FString& Directory)
{
    return !IsUnreachable(Directory) && !ShouldFail(EFileOp::CreateDirectory, Directory) &&
           Lower.CreateDirectory(Directory);
}

bool FFaultInjectingPlatformFile::SyncDirectory(const FString& Directory)
{
    return !IsUnreachable(Directory) && !ShouldFail(EFileOp::SyncDirectory, Directory) &&
           Lower.SyncDirectory(Directory);
}

bool FFaultInjectingPlatformFile::IterateDirectory(const FString& Directory,
                                                   IDirectoryVisitor& Visitor)
{
    // An injected failure comes before the first entry, so Visitor sees nothing.
    return !IsUnreachable(Directory) && !ShouldFail(EFileOp::IterateDirectory, Directory) &&
           Lower.IterateDirectory(Directory, Visitor);
}
