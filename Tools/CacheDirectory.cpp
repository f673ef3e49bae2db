// Looking at a cache directory without opening the cache; see
// CacheDirectory.h.
#include "CacheDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "Console.h"
#include "Core/Archive.h"
#include "Core/Check.h"
#include "Core/FileManager.h"
#include "Core/Paths.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

using TableFileFormat::MakeBlockFileName;
using TableFileFormat::ParseBlockFileName;

// The block files seen through the file system, each looked at once.
class FDirectoryDisk final : public IBlockFileDisk
{
public:
    explicit FDirectoryDisk(std::string InDirectory) : Directory(std::move(InDirectory)) {}

    // As the cache sees them: a link or anything else than a regular file
    // under the name is no block file, and only "no such file" proves one
    // missing.
    bool FileExists(FBlockFile& File) override
    {
        if (IPlatformFile::GetPlatformPhysical().FileExists(
                FString(GetBlockFilePath(Directory, File.FileId))))
        {
            return true;
        }
        // Fetched right after the failed call, before another file operation can replace it. A
        // permission error, for example, makes this return true: the file could not be proved
        // missing.
        const int32 Error = GetLastFileError();
        return !IsNoSuchFileError(Error) && !IsNotRegularFileError(Error);
    }

    bool IsRangeOnDisk(FBlockFile& File, const FFileBlockRange& Range) override
    {
        // The range must end within the file: with blocks of 4096 bytes, StartBlock 2 and
        // NumBlocks 1 need a length of at least 12288. The sum is formed in 64 bits, so large
        // block numbers do not overflow. A negative length, from a failed lookup, fails the test.
        const int64 Length = GetFileLength(File);
        return Length >= 0 && Range.StartBlock >= 0 && Range.NumBlocks >= 0 &&
               (int64(Range.StartBlock) + Range.NumBlocks) * File.BlockSize <= Length;
    }

    int64 GetFileLength(FBlockFile& File) override
    {
        auto It = Lengths.find(File.FileId);
        if (It == Lengths.end())
        {
            // Whatever comes back is stored, a failure included, so later questions about this
            // file get the same answer even if the file changes meanwhile.
            const int64 Size = IPlatformFile::GetPlatformPhysical().FileSize(
                FString(GetBlockFilePath(Directory, File.FileId)));
            It = Lengths.emplace(File.FileId, Size).first;
        }
        return It->second;
    }

private:
    std::string Directory;
    // Keyed by file id. CheckTable makes a new disk object for each check, so no length is carried
    // over from an earlier one.
    std::map<int32, int64> Lengths;
};

// Opens Path for reading as the cache does: never through a link, never
// anything but a regular file, without waiting on a FIFO. -1 with errno set
// otherwise (EINVAL for what is not a regular file).
int OpenRegularFile(const std::string& Path)
{
    const int Descriptor = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat Info;
    // The type is taken from the open descriptor, not from the path, so the file examined is the
    // one that will be read. When open itself fails, the condition stops at its first part and the
    // errno of open reaches the caller.
    if (Descriptor >= 0 && (fstat(Descriptor, &Info) != 0 || !S_ISREG(Info.st_mode)))
    {
        close(Descriptor);
        errno = EINVAL;
        return -1;
    }
    return Descriptor;
}

// The whole file at Path; false with errno set when it cannot be read.
bool ReadFileBytes(const std::string& Path, std::vector<uint8>& Bytes)
{
    const int Descriptor = OpenRegularFile(Path);
    struct stat Info;
    if (Descriptor < 0 || fstat(Descriptor, &Info) != 0)
    {
        if (Descriptor >= 0)
        {
            close(Descriptor);
        }
        return false;
    }
    // The size at this moment fixes how much is read; bytes appended later are not picked up.
    Bytes.resize(size_t(Info.st_size));
    size_t Done = 0;
    while (Done < Bytes.size())
    {
        const ssize_t Got = read(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
        // A signal arrived before any byte was transferred; the same read is tried again.
        if (Got < 0 && errno == EINTR)
        {
            continue;
        }
        if (Got <= 0)
        {
            break;
        }
        Done += static_cast<size_t>(Got);
    }
    close(Descriptor);
    // If the file became shorter after fstat, this drops the tail of the buffer that was never
    // filled.
    Bytes.resize(Done);
    return true;
}

// Why a table file of Size bytes that failed to stream is not a table.
std::string DescribeUnreadable(const std::string& Path, int64 Size)
{
    // The version is a four-byte integer at the head of the file; a shorter file cannot even hold
    // that.
    if (Size < 4)
    {
        return "cut short: it is " + std::to_string(Size) + " bytes long";
    }
    int32 Version = 0;
    // Opens the file a second time and reads just its head, so that a table of another version is
    // reported as such and not as damaged.
    if (TUniquePtr<FArchive> Head = IFileManager::Get().CreateFileReader(FString(Path)))
    {
        *Head << Version;
    }
    if (Version != 1)
    {
        return "version " + std::to_string(Version) + ", this tool reads version 1";
    }
    return "cut short or damaged: " + std::to_string(Size) + " bytes do not hold a whole table";
}
}  // namespace

// Classifies the directory by the names in it, without opening any file. One table file or one
// block file name is enough for Cache, whatever else lies beside it. The sorted block file ids are
// what CheckTable later compares with the table.
FDirectoryProbe ProbeDirectory(const std::string& Directory)
{
    FDirectoryProbe Probe;
    std::error_code Error;
    // Follows links, so a link to a directory is accepted as that directory. A path whose status
    // cannot be determined is reported as Missing too.
    const fs::file_status Status = fs::status(Directory, Error);
    if (Error || !fs::exists(Status))
    {
        Probe.Kind = EDirectoryKind::Missing;
        return Probe;
    }
    if (!fs::is_directory(Status))
    {
        Probe.Kind = EDirectoryKind::NotADirectory;
        return Probe;
    }
    fs::directory_iterator It(Directory, Error);
    if (Error)
    {
        Probe.Kind = EDirectoryKind::Unreadable;
        return Probe;
    }
    bool bAny = false;
    for (; It != fs::directory_iterator(); It.increment(Error))
    {
        if (Error)
        {
            Probe.Kind = EDirectoryKind::Unreadable;
            return Probe;
        }
        bAny = true;
        const std::string Name = It->path().filename().string();
        if (Name == TableFileName)
        {
            Probe.bHasTable = true;
        }
        else if (const int32 FileId = ParseBlockFileName(Name); FileId > 0)
        {
            Probe.BlockFileIds.push_back(FileId);
        }
    }
    // Directory listings come in no particular order; sorting makes the warnings built from these
    // ids come out the same way each time.
    std::sort(Probe.BlockFileIds.begin(), Probe.BlockFileIds.end());
    // Block files without a table still make a Cache, so callers have to look at bHasTable before
    // they expect a table.
    if (Probe.bHasTable || !Probe.BlockFileIds.empty())
    {
        Probe.Kind = EDirectoryKind::Cache;
    }
    else
    {
        Probe.Kind = bAny ? EDirectoryKind::Foreign : EDirectoryKind::Empty;
    }
    return Probe;
}

std::string GetBlockFilePath(const std::string& Directory, int32 FileId)
{
    return (FString(Directory) / MakeBlockFileName(FileId)).ToStd();
}

// The pointer leads into Table.Files and is valid only while that list is not changed. Null means
// that the table has no such file, which ReadRange reports as an error and CheckTable as a
// leftover file.
const FBlockFile* FindBlockFile(const FTableContents& Table, int32 FileId)
{
    for (const FBlockFile& File : Table.Files)
    {
        if (File.FileId == FileId)
        {
            return &File;
        }
    }
    return nullptr;
}

// Findings go two ways: what ValidateTable reports stays in Validation, whose Problems
// PrepareDirectory prints when it refuses a table, while Warnings collects remarks about space and
// files that no item uses.
FTableCheck CheckTable(const std::string& Directory, FTableContents& Table,
                       const FDirectoryProbe& Probe)
{
    FTableCheck Check;
    FDirectoryDisk Disk(Directory);
    // Adds the length checks to the checks made on load; they are answered from the Disk object
    // above.
    Check.Validation =
        ValidateTable(Table, Disk, AllLoadChecks | uint8(ETableCheck::Lengths), false);
    if (Check.Validation.UnownedRuns > 0)
    {
        Check.Warnings.push_back(std::to_string(Check.Validation.UnownedRuns) + " used runs (" +
                                 FormatBytes(Check.Validation.UnownedBytes) +
                                 ") belong to no item; compaction gives them back");
    }
    // The opposite direction: files that exist but that the table does not mention. Disk only
    // answers for files it is asked about, so these have to come from the directory listing in
    // Probe.
    for (const int32 FileId : Probe.BlockFileIds)
    {
        if (FindBlockFile(Table, FileId) == nullptr)
        {
            Check.Warnings.push_back(
                MakeBlockFileName(FileId) +
                " is not in the table; the cache deletes it when it next opens the directory");
        }
    }
    return Check;
}

FBlockFileReader::FBlockFileReader(std::string InDirectory, const FTableContents& InTable)
    : Directory(std::move(InDirectory)), Table(InTable)
{
}

FBlockFileReader::~FBlockFileReader()
{
    for (const auto& [FileId, Descriptor] : Descriptors)
    {
        // Files that failed to open are kept in the map as -1 and own nothing to close.
        if (Descriptor >= 0)
        {
            close(Descriptor);
        }
    }
}

// Opens each block file on first use and keeps the descriptor until the reader is destroyed, so
// callers must not close it. A failure is remembered as well: later calls for that file return -1
// with the same message and do not try again. Error is written only on failure.
int FBlockFileReader::GetDescriptor(int32 FileId, std::string& Error)
{
    auto It = Descriptors.find(FileId);
    if (It == Descriptors.end())
    {
        // Never through a link, never anything but a regular file, and
        // without waiting on a FIFO: the bytes read are the block file's.
        const std::string Path = GetBlockFilePath(Directory, FileId);
        int Descriptor = open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat Info;
        if (Descriptor >= 0 && (fstat(Descriptor, &Info) != 0 || !S_ISREG(Info.st_mode)))
        {
            close(Descriptor);
            Descriptor = -1;
            errno = EINVAL;
        }
        It = Descriptors.emplace(FileId, Descriptor).first;
        // Stored beside the descriptor because errno will long have been overwritten when a later
        // call asks for the message.
        OpenErrors[FileId] = Descriptor < 0 ? errno : 0;
    }
    if (It->second < 0)
    {
        Error = "cannot open " + MakeBlockFileName(FileId) + ": " +
                (OpenErrors[FileId] == EINVAL ? std::string("not a regular file")
                                              : std::string(std::strerror(OpenErrors[FileId])));
    }
    return It->second;
}

bool FBlockFileReader::ReadItem(const FDataReference& Ref, std::vector<uint8>& Out,
                                std::string& Error)
{
    return ReadRange(Ref, 0, int64(Ref.TotalSize), Out, Error);
}

// Treats the item's ranges, in their listed order, as one continuous run of bytes: ranges wholly
// before Offset are passed over, then bytes are copied until Count is reached. The end of the
// item's last block, beyond TotalSize, is never copied.
bool FBlockFileReader::ReadRange(const FDataReference& Ref, int64 Offset, int64 Count,
                                 std::vector<uint8>& Out, std::string& Error)
{
    // The caller must keep the request inside the item; the function does not clip it.
    TSL_CHECK(Offset >= 0 && Count >= 0 && Offset + Count <= int64(Ref.TotalSize));
    // Sized before anything is read, so after a failure Out still has Count bytes, of which only
    // some may be filled. Go by the return value, not by the size.
    Out.resize(static_cast<size_t>(Count));
    int64 Skip = Offset;  // bytes of the item before the range, still to pass
    int64 Written = 0;
    for (const FFileBlockRange& Range : Ref.Ranges)
    {
        // Checked before the completion test, as the cache's read does: such
        // an item cannot be read back through the cache at all.
        if (Range.NumBlocks == 0)
        {
            Error = "it has a range of zero blocks, which the cache cannot read";
            return false;
        }
        if (Written == Count)
        {
            break;
        }
        const FBlockFile* File = FindBlockFile(Table, Range.FileId);
        // Without its block file entry a range has no block size and so no position; a negative
        // block count would spoil the byte sums below.
        if (File == nullptr || Range.NumBlocks <= 0)
        {
            Error = "unusable range";
            return false;
        }
        // Widened before multiplying: 1000000 blocks of 4096 bytes are 4096000000 bytes, more than
        // an int32 holds.
        const int64 RangeBytes = int64(Range.NumBlocks) * File->BlockSize;
        // With blocks of 4096 bytes, a first range of two blocks and Offset 9000, the first
        // range's 8192 bytes are passed over and Skip becomes 808. Reading then starts 808 bytes
        // into the second range.
        if (Skip >= RangeBytes)
        {
            Skip -= RangeBytes;
            continue;
        }
        const int Descriptor = GetDescriptor(Range.FileId, Error);
        if (Descriptor < 0)
        {
            return false;
        }
        int64 Position = int64(Range.StartBlock) * File->BlockSize + Skip;
        // Stops at the end of this range or of the request, whichever comes first.
        int64 Remaining = std::min<int64>(RangeBytes - Skip, Count - Written);
        // The offset applies to the first range that is read; the ones after it are read from
        // their start.
        Skip = 0;
        while (Remaining > 0)
        {
            // pread takes its position as an argument, so the shared descriptor has no file offset
            // to restore between ranges or calls. It may return fewer bytes than asked for, hence
            // the loop.
            const ssize_t Got =
                pread(Descriptor, Out.data() + Written, static_cast<size_t>(Remaining), Position);
            if (Got < 0 && errno == EINTR)
            {
                continue;
            }
            // Zero means that the file ends before the range does, which is as much a failure as a
            // read error.
            if (Got <= 0)
            {
                Error = "cannot read " + MakeBlockFileName(Range.FileId) + " at byte " +
                        std::to_string(Position);
                return false;
            }
            Written += Got;
            Position += Got;
            Remaining -= Got;
        }
    }
    // The ranges ran out first: three blocks of 4096 bytes hold 12288 bytes, so a full read of an
    // item with TotalSize 13000 ends here.
    if (Written != Count)
    {
        Error = "its ranges hold fewer bytes than the item";
        return false;
    }
    return true;
}

std::string ResolveDirectory(const FToolOptions& Options)
{
    if (Options.Directory)
    {
        return *Options.Directory;
    }
    return (FPaths::ProjectPersistentDownloadDir() / "TSL").ToStd();
}

// Ok does not always mean that a lock is held: when the directory has no lock file after the
// failed attempt, the result is Ok and Out stays null. When Out is set, the lock belongs to the
// caller.
EToolExit LockDirectory(const std::string& Directory, bool bExclusive, TUniquePtr<IFileLock>& Out)
{
    const FString LockPath = FString(Directory) / TableFileFormat::DirectoryLockFileName;
    EFileLockResult Result = EFileLockResult::Failed;
    Out = IPlatformFile::GetPlatformPhysical().TryLockFile(LockPath, bExclusive, Result);
    if (Out)
    {
        return EToolExit::Ok;
    }
    if (Result == EFileLockResult::HeldElsewhere)
    {
        PrintError("%s: in use by another process (it holds %s); try again once it has finished",
                   Directory.c_str(), TableFileFormat::DirectoryLockFileName);
        return EToolExit::InUse;
    }
    // Composed before lstat, which would overwrite the error that the lock attempt left behind.
    const FString Reason = DescribeFileError(LockPath);
    struct stat Info;
    // lstat looks at the name itself, so a link that leads nowhere counts as present and is
    // reported as a failure.
    if (lstat(*LockPath, &Info) != 0 && errno == ENOENT)
    {
        return EToolExit::Ok;
    }
    PrintError("%s: cannot lock %s", Directory.c_str(), *Reason);
    return EToolExit::Failed;
}

// Out is set only on success and is null after any failure, while OutBytes may already hold the
// file's length by then. OutLog may be null; it is written only when a change log exists.
bool ReadTableFile(const std::string& Directory, TUniquePtr<FTableContents>& Out, int64& OutBytes,
                   std::string& Reason, std::optional<FChangeLogReplay>* OutLog)
{
    Out.reset();
    OutBytes = 0;
    // Streamed as the cache streams it: a table file's length says nothing
    // of what it holds (a sparse file of terabytes costs no disk).
    const std::string TablePath = (FString(Directory) / TableFileName).ToStd();
    // Its CRC, which a change log names it by, is taken in the same pass.
    uint32 TableCrc = 0;
    // Each chunk continues the CRC from the value before it. The callback refers to the local
    // TableCrc, which is declared before Reader and so outlives it.
    TUniquePtr<FObservedFileReader> Reader = IFileManager::Get().CreateObservedFileReader(
        FString(TablePath), [&TableCrc](const uint8* Data, int64 Num)
        { TableCrc = Crc32c(Data, size_t(Num), TableCrc); });
    if (!Reader)
    {
        Reason = "cannot be read: " + DescribeFileErrorCode(GetLastFileError()).ToStd();
        return false;
    }
    OutBytes = Reader->TotalSize();

    TUniquePtr<FTableContents> Table = MakeUnique<FTableContents>();
    *Reader << *Table;
    if (Reader->IsError())
    {
        // Closes the reader before DescribeUnreadable opens the same file again.
        Reader.reset();
        Reason = DescribeUnreadable(TablePath, OutBytes);
        return false;
    }

    // The change log's records, applied by the cache's own reader, as
    // start-up applies them: the table is then the one the cache would load.
    const std::string LogPath = (FString(Directory) / ChangeLogFileName).ToStd();
    std::vector<uint8> Log;
    const bool bHasLog = ReadFileBytes(LogPath, Log);
    // Relies on the errno that ReadFileBytes left, so no other call may come between the two. A
    // log that does not exist is normal; any other failure rejects the table.
    if (!bHasLog && errno != ENOENT)
    {
        // The cache rejects the table then: the log's records may have
        // freed blocks that hold other items' bytes now.
        Reason = "its change log " + LogPath + " cannot be read: " +
                 (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
        return false;
    }
    // The CRC covers the whole file only once it has been read to its end, and streaming the table
    // need not get that far. Without a log the CRC is not used, so the rest is left unread.
    if (bHasLog)
    {
        // The log names the table file it continues by its length and CRC.
        if (!Reader->ReadToEnd())
        {
            Reason = "cannot be read: " + DescribeFileErrorCode(GetLastFileError()).ToStd();
            return false;
        }
        // Changes Table in place; the checks made afterwards therefore see the items and blocks as
        // they are after the log's records.
        const FChangeLogReplay Replay =
            ReplayChangeLog(*Table, OutBytes, TableCrc, Log.data(), int64(Log.size()));
        if (OutLog)
        {
            *OutLog = Replay;
        }
    }
    Out = std::move(Table);
    return true;
}

void PrintResetHint(const std::string& Directory)
{
    PrintNote(
        "  the cache would discard this table and start empty; to start over on purpose "
        "(every item is deleted): pellarn reset --dir %s --confirm",
        Directory.c_str());
}

// Resolves the path, probes it, locks it, reads the table and checks it, stopping at the first
// step that fails with a printed message and its exit code. Ok can come with Out.Table null: for a
// missing or empty directory under CreateIfNeeded, or for one holding block files alone. Inspect
// asks for a shared lock and the other uses for an exclusive one. Out.Lock has to live as long as
// the caller works on the directory.
EToolExit PrepareDirectory(const FToolOptions& Options, EDirectoryUse Use, FCacheDirectory& Out)
{
    Out.Path = ResolveDirectory(Options);
    Out.Probe = ProbeDirectory(Out.Path);
    const char* Path = Out.Path.c_str();
    switch (Out.Probe.Kind)
    {
        case EDirectoryKind::Missing:
            // Returns before locking, and creates nothing: making the directory is left to the
            // caller.
            if (Use == EDirectoryUse::CreateIfNeeded)
            {
                return EToolExit::Ok;
            }
            PrintError("%s: no such directory", Path);
            return EToolExit::NoSuchDirectory;
        case EDirectoryKind::NotADirectory:
            PrintError("%s: no such directory (it is a file)", Path);
            return EToolExit::NoSuchDirectory;
        case EDirectoryKind::Unreadable:
            PrintError("%s: not a cache directory (it cannot be listed)", Path);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Empty:
            if (Use == EDirectoryUse::CreateIfNeeded)
            {
                return EToolExit::Ok;
            }
            PrintError("%s: not a cache directory (it is empty)", Path);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Foreign:
            PrintError("%s: not a cache directory (no %s and no tsl_N.data block files in it)",
                       Path, TableFileName);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Cache:
            break;
    }

    // A cache at work rewrites the table and the blocks while we would read
    // them, and could not open the directory for us anyway.
    if (const EToolExit Code = LockDirectory(Out.Path, Use != EDirectoryUse::Inspect, Out.Lock);
        Code != EToolExit::Ok)
    {
        return Code;
    }
    // There is nothing to read or check, but a lock obtained above stays in Out.Lock.
    if (!Out.Probe.bHasTable)
    {
        return EToolExit::Ok;
    }

    const std::string TablePath = (FString(Out.Path) / TableFileName).ToStd();
    std::string Reason;
    if (!ReadTableFile(Out.Path, Out.Table, Out.TableBytes, Reason, &Out.Log))
    {
        PrintError("%s: invalid table file: %s", TablePath.c_str(), Reason.c_str());
        PrintResetHint(Out.Path);
        return EToolExit::InvalidTable;
    }

    // Comes after the change log has been applied, since the block files must match the resulting
    // table and not the older one in the table file.
    Out.Check = CheckTable(Out.Path, *Out.Table, Out.Probe);
    if (!Out.Check.IsValid())
    {
        const TArray<FTableProblem>& Problems = Out.Check.Validation.Problems;
        // Expects an invalid check to carry at least one problem. The first is the error line
        // itself; the loop below therefore starts at index 1.
        PrintError("%s: invalid table file: %s", TablePath.c_str(), Problems.front().Text.c_str());
        // verify names every reason; the other commands only need to say
        // why they stop.
        const size_t MaxShown = Options.Command == "verify" ? Problems.size() : 10;
        for (size_t Index = 1; Index < Problems.size() && Index < MaxShown; ++Index)
        {
            PrintNote("  also: %s", Problems[Index].Text.c_str());
        }
        // MaxShown includes the problem in the error line: of 25 problems, a command other than
        // verify shows 1 and then 9 more, and reports 15 as left out.
        if (Problems.size() > MaxShown)
        {
            PrintNote("  and %zu more problems ('pellarn verify' lists them all)",
                      Problems.size() - MaxShown);
        }
        PrintResetHint(Out.Path);
        return EToolExit::InvalidTable;
    }
    return EToolExit::Ok;
}
}  // namespace PellarnTool
