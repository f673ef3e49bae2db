// The commands that open the cache through IPellarn: put, get, has, rm and
// compact.
//
// They run the cache with bUseWorkerThread false, so every write and removal
// is stored before the call returns and nothing is left in the queue when
// the cache is released. Before opening, each looks at the directory
// (CacheDirectory.h): it refuses a directory that is not a cache directory,
// and a table the cache would throw away, rather than let the cache start
// empty there.
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Commands.h"
#include "Console.h"
#include "Sha1.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

// An open cache, released (which saves its table) when this dies.
struct FOpenCache
{
    TSharedPtr<IPellarn> Cache;
    FEvictionLog Evictions;

    ~FOpenCache()
    {
        if (Cache)
        {
            Evictions.Unbind(*Cache);
            Cache.reset();
        }
    }
};

int64 UsedBytesOfTable(const FTableContents& Table)
{
    int64 Used = 0;
    for (const FBlockFile& File : Table.Files)
    {
        for (const FBlockRange& Run : File.UsedRanges)
        {
            Used += int64(Run.NumBlocks) * File.BlockSize;
        }
    }
    return Used;
}

// Opens the cache on a prepared directory. Ok, or Failed (printed) when the
// cache ends up without block files.
EToolExit OpenCache(const FToolOptions& Options, FCacheDirectory& Directory, FOpenCache& Out)
{
    const FPellarnSettings Settings = MakeSettings(Options, Directory, false);
    if (const std::string Error = CheckGeometry(Settings); !Error.empty())
    {
        PrintError("%s", Error.c_str());
        return EToolExit::Usage;
    }
    // The cache takes the directory's lock itself, and two locks of one
    // process exclude each other as two processes do.
    Directory.Lock.reset();
    Out.Cache = IPellarn::CreatePellarn().ToSharedPtr();
    Out.Evictions.Bind(*Out.Cache);
    Out.Cache->Initialize(Settings);
    if (Out.Cache->GetTotalSize() < 0)
    {
        // The cache could not own the directory and stays uninitialised (its
        // Error is above); someone took the lock since it was checked.
        TUniquePtr<IFileLock> Lock;
        const EToolExit Code = LockDirectory(Directory.Path, false, Lock);
        return Code == EToolExit::Ok ? EToolExit::Failed : Code;
    }
    if (Out.Cache->GetTotalSize() == 0)
    {
        PrintError("%s: the cache could not create its block files (see the log above)",
                   Directory.Path.c_str());
        return EToolExit::Failed;
    }
    if (Directory.Table && Out.Cache->GetUsedSize() != UsedBytesOfTable(*Directory.Table))
    {
        PrintError("warning: the cache opened with %s in use, the table file listed %s",
                   FormatBytes(Out.Cache->GetUsedSize()).c_str(),
                   FormatBytes(UsedBytesOfTable(*Directory.Table)).c_str());
    }
    return EToolExit::Ok;
}

bool IsStoredInTable(const FCacheDirectory& Directory, const FSHAHash& Key)
{
    return Directory.Table && Directory.Table->Entries.Find(Key) != nullptr;
}

bool ReadWholeFile(const fs::path& Path, std::vector<uint8>& Out, std::string& Error)
{
    const int Descriptor = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
    {
        Error = std::strerror(errno);
        return false;
    }
    Out.clear();
    uint8 Buffer[1 << 16];
    for (;;)
    {
        const ssize_t Got = read(Descriptor, Buffer, sizeof(Buffer));
        if (Got < 0 && errno == EINTR)
        {
            continue;
        }
        if (Got < 0)
        {
            Error = std::strerror(errno);
            close(Descriptor);
            return false;
        }
        if (Got == 0)
        {
            break;
        }
        if (Out.size() + size_t(Got) > size_t(std::numeric_limits<int32>::max()))
        {
            Error = "larger than 2 GiB, the most one item can hold";
            close(Descriptor);
            return false;
        }
        Out.insert(Out.end(), Buffer, Buffer + Got);
    }
    close(Descriptor);
    return true;
}

// Expands the arguments of put into regular files: folders recursively, in
// name order. False (printed) when an argument does not exist.
bool CollectFiles(const std::vector<std::string>& Arguments, std::vector<fs::path>& Out)
{
    for (const std::string& Argument : Arguments)
    {
        std::error_code Error;
        const fs::file_status Status = fs::status(Argument, Error);
        if (Error || !fs::exists(Status))
        {
            PrintError("%s: no such file or folder", Argument.c_str());
            return false;
        }
        if (fs::is_regular_file(Status))
        {
            Out.emplace_back(Argument);
            continue;
        }
        if (!fs::is_directory(Status))
        {
            PrintError("%s: not a regular file or folder", Argument.c_str());
            return false;
        }
        std::vector<fs::path> Found;
        fs::recursive_directory_iterator It(Argument, fs::directory_options::skip_permission_denied,
                                            Error);
        for (; !Error && It != fs::recursive_directory_iterator(); It.increment(Error))
        {
            std::error_code Ignored;
            if (It->is_regular_file(Ignored))
            {
                Found.push_back(It->path());
            }
        }
        if (Error)
        {
            PrintError("%s: cannot list the folder: %s", Argument.c_str(), Error.message().c_str());
            return false;
        }
        std::sort(Found.begin(), Found.end());
        Out.insert(Out.end(), Found.begin(), Found.end());
    }
    return true;
}

bool IsInside(const fs::path& File, const fs::path& Directory)
{
    std::error_code Error;
    const fs::path Canonical = fs::weakly_canonical(File, Error);
    if (Error || Directory.empty())
    {
        return false;
    }
    auto [DirEnd, FileIt] =
        std::mismatch(Directory.begin(), Directory.end(), Canonical.begin(), Canonical.end());
    return DirEnd == Directory.end();
}
}  // namespace

void FEvictionLog::Bind(IPellarn& Cache)
{
    Handle = Cache.OnDataEvicted.Add(
        [this](const FSHAHash& Key)
        {
            std::lock_guard<std::mutex> Guard(Mutex);
            Keys.push_back(Key);
            Count.fetch_add(1);
        });
}

void FEvictionLog::Unbind(IPellarn& Cache)
{
    Cache.OnDataEvicted.Remove(Handle);
}

std::vector<FSHAHash> FEvictionLog::TakeKeys()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    std::vector<FSHAHash> Result;
    Result.swap(Keys);
    return Result;
}

FPellarnSettings MakeSettings(const FToolOptions& Options, const FCacheDirectory& Directory,
                              bool bUseWorkerThread)
{
    FPellarnSettings Settings;
    Settings.Directory = Directory.Path;
    Settings.bUseWorkerThread = bUseWorkerThread;
    if (Directory.Table && !Directory.Table->Files.empty())
    {
        const FBlockFile& First = Directory.Table->Files.front();
        Settings.BlockSize = static_cast<uint64>(First.BlockSize);
        Settings.FileSize = First.GetFileBytes();
        Settings.NumFiles = Directory.Table->Files.size();
    }
    else if (!Directory.Probe.BlockFileIds.empty())
    {
        // Block files without a table: the cache replaces them; keep their
        // number and size so the directory does not change shape.
        std::error_code Error;
        const uintmax_t Size = fs::file_size(
            GetBlockFilePath(Directory.Path, Directory.Probe.BlockFileIds.front()), Error);
        if (!Error && Size > 0)
        {
            Settings.FileSize = static_cast<int64>(Size);
        }
        Settings.NumFiles = Directory.Probe.BlockFileIds.size();
    }
    if (Options.BlockSize)
    {
        Settings.BlockSize = *Options.BlockSize;
    }
    if (Options.FileSize)
    {
        Settings.FileSize = *Options.FileSize;
    }
    if (Options.NumFiles)
    {
        Settings.NumFiles = *Options.NumFiles;
    }
    if (Options.MemCacheSize)
    {
        Settings.MemCacheMaxSize = *Options.MemCacheSize;
    }
    if (int64(Settings.BlockSize) > Settings.FileSize)
    {
        Settings.BlockSize = static_cast<uint64>(Settings.FileSize);
    }
    return Settings;
}

std::string CheckGeometry(const FPellarnSettings& Settings)
{
    const int64 BlockSize =
        std::clamp<int64>(static_cast<int64>(std::min<uint64>(Settings.BlockSize, 16u << 20)), 1,
                          std::max<int64>(1, Settings.FileSize));
    const int64 NumBlocks = Settings.FileSize / BlockSize;
    if (NumBlocks < 1 || NumBlocks > int64(std::numeric_limits<int32>::max()))
    {
        return "a block file of " + std::to_string(Settings.FileSize) + " bytes in blocks of " +
               std::to_string(BlockSize) + " bytes would have " + std::to_string(NumBlocks) +
               " blocks; it must have 1 to 2147483647";
    }
    return "";
}

EToolExit ParseKey(const std::string& Text, FSHAHash& Out)
{
    if (!Out.FromString(Text))
    {
        PrintError("malformed key '%s': a key is 40 hexadecimal characters", Text.c_str());
        return EToolExit::MalformedKey;
    }
    return EToolExit::Ok;
}

int RunPut(const FToolOptions& Options)
{
    std::vector<fs::path> Files;
    if (!CollectFiles(Options.Arguments, Files))
    {
        return ToExitCode(EToolExit::Failed);
    }
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::CreateIfNeeded, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (Files.empty())
    {
        PrintNote("nothing to put: the folders hold no files");
        return ToExitCode(EToolExit::Ok);
    }
    if (const std::string Error = CheckGeometry(MakeSettings(Options, Directory, false));
        !Error.empty())
    {
        return Fail(EToolExit::Usage, "%s", Error.c_str());
    }
    std::error_code CreateError;
    fs::create_directories(Directory.Path, CreateError);
    if (CreateError)
    {
        return Fail(EToolExit::Failed, "%s: cannot create the directory: %s",
                    Directory.Path.c_str(), CreateError.message().c_str());
    }
    std::error_code Ignored;
    const fs::path CacheCanonical = fs::weakly_canonical(Directory.Path, Ignored);

    FOpenCache Open;
    if (const EToolExit Code = OpenCache(Options, Directory, Open); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    const int64 StoreBytes = Open.Cache->GetTotalSize();

    int32 Failures = 0;
    std::vector<FSHAHash> PutKeys;
    std::vector<uint8> Bytes;
    FProgress Progress("put", static_cast<int64>(Files.size()), "files");
    for (const fs::path& File : Files)
    {
        Progress.Advance();
        const std::string Name = File.string();
        if (IsInside(File, CacheCanonical))
        {
            PrintNote("skipped %s: it lies inside the cache directory", Name.c_str());
            continue;
        }
        std::string Error;
        if (!ReadWholeFile(File, Bytes, Error))
        {
            PrintError("%s: %s", Name.c_str(), Error.c_str());
            ++Failures;
            continue;
        }
        if (Bytes.empty())
        {
            PrintNote("skipped %s: it is empty, and the cache stores no empty items", Name.c_str());
            continue;
        }
        if (int64(Bytes.size()) > StoreBytes)
        {
            PrintError("%s: %s does not fit into the store of %s", Name.c_str(),
                       FormatBytes(int64(Bytes.size())).c_str(), FormatBytes(StoreBytes).c_str());
            ++Failures;
            continue;
        }
        const FSHAHash Key = Sha1Of(Bytes.data(), Bytes.size());
        const FIoStatus Status =
            Open.Cache->WriteData(Key, Bytes.data(), static_cast<int32>(Bytes.size()));
        (void)Status;  // always Ok: whether the store kept it shows in GetSize
        if (!Open.Cache->GetSize(Key).IsOk())
        {
            PrintError("%s: the cache could not store it (see the log above)", Name.c_str());
            ++Failures;
            continue;
        }
        PutKeys.push_back(Key);
        PrintResult("%s  %s", *Key.ToString(), Name.c_str());
    }
    Progress.Finish();

    const std::vector<FSHAHash> Evicted = Open.Evictions.TakeKeys();
    if (!Evicted.empty())
    {
        int32 OwnEvicted = 0;
        for (const FSHAHash& Key : PutKeys)
        {
            OwnEvicted += std::find(Evicted.begin(), Evicted.end(), Key) != Evicted.end() ? 1 : 0;
        }
        PrintNote("%zu older items were evicted to make room", Evicted.size());
        if (OwnEvicted > 0)
        {
            PrintNote(
                "%d of the files put now were evicted again by later ones: the store (%s) is too "
                "small for them all",
                OwnEvicted, FormatBytes(StoreBytes).c_str());
        }
    }
    return ToExitCode(Failures > 0 ? EToolExit::Failed : EToolExit::Ok);
}

namespace
{
// The common start of get, has and rm: parses the key, checks the directory and
// its table, opens the cache and looks the item up. Returns the exit code to
// stop with, or nothing with Open and ItemSize set.
std::optional<int> OpenStoredItem(const FToolOptions& Options, FSHAHash& Key, FOpenCache& Open,
                                  uint64& ItemSize)
{
    if (const EToolExit Code = ParseKey(Options.Arguments[0], Key); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Existing, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (!IsStoredInTable(Directory, Key))
    {
        return Fail(EToolExit::KeyAbsent, "key absent: %s", *Key.ToString());
    }
    if (const EToolExit Code = OpenCache(Options, Directory, Open); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    const TIoStatusOr<uint64> Size = Open.Cache->GetSize(Key);
    if (!Size.IsOk())
    {
        return Fail(EToolExit::KeyAbsent, "key absent: %s", *Key.ToString());
    }
    ItemSize = Size.ValueOrDie();
    return std::nullopt;
}
}  // namespace

int RunGet(const FToolOptions& Options)
{
    FSHAHash Key;
    FOpenCache Open;
    uint64 ItemSize = 0;
    if (const std::optional<int> Exit = OpenStoredItem(Options, Key, Open, ItemSize))
    {
        return *Exit;
    }
    const int64 Total = static_cast<int64>(ItemSize);
    const int64 Offset = Options.Offset.value_or(0);
    const int64 Size = Options.Size.value_or(0);
    if (Offset > Total)
    {
        return Fail(EToolExit::Failed, "--offset %lld is past the end of the item (%lld bytes)",
                    static_cast<long long>(Offset), static_cast<long long>(Total));
    }
    if (Size > Total - Offset)
    {
        return Fail(EToolExit::Failed,
                    "--offset %lld --size %lld ends past the end of the item (%lld bytes)",
                    static_cast<long long>(Offset), static_cast<long long>(Size),
                    static_cast<long long>(Total));
    }
    const int64 Expected = Size > 0 ? Size : Total - Offset;
    const TArray<uint8> Bytes = Open.Cache->ReadData(Key, Offset, Size).Consume();
    if (int64(Bytes.size()) != Expected)
    {
        return Fail(EToolExit::Failed, "reading %s failed (see the log above)", *Key.ToString());
    }

    if (Options.OutputFile)
    {
        FILE* Output = std::fopen(Options.OutputFile->c_str(), "wb");
        if (Output == nullptr)
        {
            return Fail(EToolExit::Failed, "%s: %s", Options.OutputFile->c_str(),
                        std::strerror(errno));
        }
        const bool bWritten =
            Bytes.empty() || std::fwrite(Bytes.data(), 1, Bytes.size(), Output) == Bytes.size();
        if (std::fclose(Output) != 0 || !bWritten)
        {
            return Fail(EToolExit::Failed, "%s: cannot write: %s", Options.OutputFile->c_str(),
                        std::strerror(errno));
        }
        return ToExitCode(EToolExit::Ok);
    }
    if ((!Bytes.empty() && std::fwrite(Bytes.data(), 1, Bytes.size(), stdout) != Bytes.size()) ||
        std::fflush(stdout) != 0)
    {
        return Fail(EToolExit::Failed, "cannot write to stdout: %s", std::strerror(errno));
    }
    return ToExitCode(EToolExit::Ok);
}

int RunHas(const FToolOptions& Options)
{
    FSHAHash Key;
    FOpenCache Open;
    uint64 ItemSize = 0;
    if (const std::optional<int> Exit = OpenStoredItem(Options, Key, Open, ItemSize))
    {
        return *Exit;
    }
    PrintResult("%s %llu", *Key.ToString(), static_cast<unsigned long long>(ItemSize));
    return ToExitCode(EToolExit::Ok);
}

int RunRemove(const FToolOptions& Options)
{
    FSHAHash Key;
    FOpenCache Open;
    uint64 ItemSize = 0;
    if (const std::optional<int> Exit = OpenStoredItem(Options, Key, Open, ItemSize))
    {
        return *Exit;
    }
    Open.Cache->RemoveData(Key);
    if (Open.Cache->GetSize(Key).IsOk())
    {
        return Fail(EToolExit::Failed, "the cache did not remove %s (see the log above)",
                    *Key.ToString());
    }
    PrintResult("removed %s", *Key.ToString());
    return ToExitCode(EToolExit::Ok);
}

int RunCompact(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Existing, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (!Directory.Table || Directory.Table->Entries.IsEmpty())
    {
        PrintResult("nothing to compact: no item is stored");
        return ToExitCode(EToolExit::Ok);
    }
    FOpenCache Open;
    if (const EToolExit Code = OpenCache(Options, Directory, Open); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    const double Before = Open.Cache->GetFragmentation();
    const int64 UsedBefore = Open.Cache->GetUsedSize();
    const auto Start = std::chrono::steady_clock::now();
    {
        FProgress Progress("compacting", 0, "");
        Open.Cache->Compact();
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double After = Open.Cache->GetFragmentation();
    PrintResult(
        "compacted %d items in %.2f s: fragmentation %.4f -> %.4f ranges per item, used %s -> %s "
        "of %s",
        Directory.Table->Entries.Num(), Seconds, Before, After, FormatBytes(UsedBefore).c_str(),
        FormatBytes(Open.Cache->GetUsedSize()).c_str(),
        FormatBytes(Open.Cache->GetTotalSize()).c_str());
    return ToExitCode(EToolExit::Ok);
}
}  // namespace PellarnTool
