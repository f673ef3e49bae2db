// The commands that open the cache through IPellarn: put, rm, compact and
// reset.
//
// They run the cache with bUseWorkerThread false, so every write and removal
// is stored before the call returns and nothing is left in the queue when
// the cache is released. Before opening, each looks at the directory
// (CacheDirectory.h): it refuses a directory that is not a cache directory,
// and a table the cache would throw away, rather than let the cache start
// empty there.
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "Commands.h"
#include "Console.h"
#include "Sha1.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

// The name of standard input among put's arguments.
constexpr const char* StandardInputName = "-";
// The most bytes one item can hold: its size is stored as an int32 count.
constexpr int64 MaxItemBytes = std::numeric_limits<int32>::max();
// The largest block file put chooses for --max-size: the cache's default.
const int64 DefaultFileBytes = FPellarnSettings().FileSize;

// An open cache, released (which saves its table) when this dies.
struct FOpenCache
{
    TSharedPtr<IPellarn> Cache;
    FEvictionLog Evictions;

    ~FOpenCache() { Close(); }
    // Releases the cache, which saves its table once more as it closes.
    void Close()
    {
        if (Cache)
        {
            Evictions.Unbind(*Cache);
            Cache.reset();
        }
    }
};

// Why the cache refused an item, from its Warning and Error lines during the
// write: the last Error, else the last Warning, without the key it names.
std::string DescribeRefusal(const std::vector<std::string>& Problems)
{
    if (Problems.empty())
    {
        return "the cache gave no reason";
    }
    std::string Reason = Problems.back();
    const std::string Prefix = "Unable to write hash ";
    if (Reason.rfind(Prefix, 0) == 0 && Reason.size() > Prefix.size() + 42)
    {
        Reason = Reason.substr(Prefix.size() + 42);  // the key and ": "
    }
    return Reason;
}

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
        PrintError("%s: the cache could not create its block files: %s", Directory.Path.c_str(),
                   TakeLastLibraryProblem().c_str());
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

// Reads a file whose size was found acceptable; Limit only guards against a
// file that grows while it is read.
bool ReadWholeFile(const fs::path& Path, int64 Limit, std::vector<uint8>& Out, std::string& Error)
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
        if (int64(Out.size()) + Got > Limit)
        {
            Error = "it grew past " + FormatBytes(Limit) + " while it was read";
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
    bool bStandardInput = false;
    for (const std::string& Argument : Arguments)
    {
        if (Argument == StandardInputName)
        {
            if (bStandardInput)
            {
                PrintError("'-' (standard input) is given twice");
                return false;
            }
            bStandardInput = true;
            Out.emplace_back(Argument);
            continue;
        }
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

bool HoldsStore(const FCacheDirectory& Directory)
{
    return (Directory.Table && !Directory.Table->Files.empty()) ||
           !Directory.Probe.BlockFileIds.empty();
}

FPellarnSettings GetStoreShape(const FCacheDirectory& Directory)
{
    FPellarnSettings Settings;
    Settings.Directory = Directory.Path;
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
        // number and size so the directory does not change shape. Their
        // block size is written nowhere, so it is the default.
        std::error_code Error;
        const uintmax_t Size = fs::file_size(
            GetBlockFilePath(Directory.Path, Directory.Probe.BlockFileIds.front()), Error);
        if (!Error && Size > 0)
        {
            Settings.FileSize = static_cast<int64>(Size);
        }
        Settings.NumFiles = Directory.Probe.BlockFileIds.size();
    }
    if (int64(Settings.BlockSize) > Settings.FileSize)
    {
        Settings.BlockSize = static_cast<uint64>(std::max<int64>(1, Settings.FileSize));
    }
    return Settings;
}

std::string ApplyShapeOptions(const FToolOptions& Options, FPellarnSettings& Settings)
{
    if (Options.BlockSize)
    {
        Settings.BlockSize = *Options.BlockSize;
    }
    if (Options.MaxSize)
    {
        // As few files as hold the total at no more than MaxFileBytes each,
        // of equal size, each a whole number of blocks.
        const int64 BlockSize = static_cast<int64>(Settings.BlockSize);
        const int64 MaxFileBytes =
            std::min<int64>(DefaultFileBytes, BlockSize * std::numeric_limits<int32>::max());
        if (*Options.MaxSize < BlockSize)
        {
            return "--max-size " + FormatBytes(*Options.MaxSize) + " is less than one block of " +
                   FormatBytes(BlockSize);
        }
        const int64 NumFiles = (*Options.MaxSize + MaxFileBytes - 1) / MaxFileBytes;
        Settings.NumFiles = static_cast<uint64>(NumFiles);
        Settings.FileSize = *Options.MaxSize / NumFiles / BlockSize * BlockSize;
    }
    if (Options.FileSize)
    {
        Settings.FileSize = *Options.FileSize;
    }
    if (Options.NumFiles)
    {
        Settings.NumFiles = *Options.NumFiles;
    }
    if (int64(Settings.BlockSize) > Settings.FileSize)
    {
        if (Options.BlockSize)
        {
            return "--block-size " + FormatBytes(int64(Settings.BlockSize)) +
                   " is larger than the block files (" + FormatBytes(Settings.FileSize) + ")";
        }
        Settings.BlockSize = static_cast<uint64>(Settings.FileSize);
    }
    return CheckGeometry(Settings);
}

bool IsSameShape(const FPellarnSettings& A, const FPellarnSettings& B)
{
    return A.BlockSize == B.BlockSize && A.FileSize == B.FileSize && A.NumFiles == B.NumFiles;
}

std::string DescribeShape(const FPellarnSettings& Settings)
{
    const int64 BlockSize = static_cast<int64>(Settings.BlockSize);
    const int64 FileBytes = Settings.FileSize / BlockSize * BlockSize;
    return FormatBytes(FileBytes * int64(Settings.NumFiles)) + ": " +
           std::to_string(Settings.NumFiles) +
           (Settings.NumFiles == 1 ? " block file" : " block files") + " of " +
           FormatBytes(FileBytes) + " in blocks of " + FormatBytes(BlockSize);
}

FPellarnSettings MakeSettings(const FToolOptions& Options, const FCacheDirectory& Directory,
                              bool bUseWorkerThread)
{
    FPellarnSettings Settings = GetStoreShape(Directory);
    if (!HoldsStore(Directory))
    {
        // The shape options were checked when the command started.
        (void)ApplyShapeOptions(Options, Settings);
    }
    Settings.bUseWorkerThread = bUseWorkerThread;
    if (Options.MemCacheSize)
    {
        Settings.MemCacheMaxSize = *Options.MemCacheSize;
    }
    ApplyRemoteOptions(Options, Settings);
    return Settings;
}

void ApplyRemoteOptions(const FToolOptions& Options, FPellarnSettings& Settings)
{
    if (!Options.Remote)
    {
        return;
    }
    Settings.RemoteAddress = *Options.Remote;
    if (const char* Password = std::getenv("PELLARN_REMOTE_PASSWORD"))
    {
        Settings.RemotePassword = Password;
    }
    // A command-line user would rather wait a little than miss: a process
    // that stores one file and exits has no later read to make up for it.
    Settings.RemoteTimeoutMs = 2000;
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

namespace
{
// A name as sha1sum prints it: a backslash and a newline within it become
// "\\" and "\n", and the line that holds such a name starts with a
// backslash, so that every line holds one name and can be read back.
std::string EscapeName(const std::string& Name, bool& bEscaped)
{
    bEscaped = Name.find_first_of("\\\n") != std::string::npos;
    if (!bEscaped)
    {
        return Name;
    }
    std::string Escaped;
    for (const char C : Name)
    {
        Escaped += C == '\\' ? "\\\\" : C == '\n' ? "\\n" : std::string(1, C);
    }
    return Escaped;
}

// "KEY  NAME", the line put prints for each item it stored.
void PrintStored(const FSHAHash& Key, const std::string& Name)
{
    bool bEscaped = false;
    const std::string Text = EscapeName(Name, bEscaped);
    PrintResult("%s%s  %s", bEscaped ? "\\" : "", *Key.ToString(), Text.c_str());
}

// Why an input of Bytes cannot be stored in a store of StoreBytes, or an
// empty text when it can be.
std::string CheckItemSize(int64 Bytes, int64 StoreBytes)
{
    if (Bytes > MaxItemBytes)
    {
        return FormatBytes(Bytes) + " is more than one item can hold (at most 2 GiB - 1 bytes)";
    }
    if (Bytes > StoreBytes)
    {
        return FormatBytes(Bytes) + " does not fit into the store of " + FormatBytes(StoreBytes);
    }
    return "";
}

// Reads standard input whole, up to Limit bytes. False with the reason when
// it cannot be read or holds more (then it stops reading at once).
bool ReadStandardInput(int64 StoreBytes, std::vector<uint8>& Out, std::string& Error)
{
    const int64 Limit = std::min<int64>(MaxItemBytes, StoreBytes);
    struct stat Info;
    if (fstat(STDIN_FILENO, &Info) == 0 && S_ISREG(Info.st_mode))
    {
        Error = CheckItemSize(int64(Info.st_size), StoreBytes);
        if (!Error.empty())
        {
            return false;
        }
    }
    Out.clear();
    uint8 Buffer[1 << 16];
    for (;;)
    {
        const ssize_t Got = read(STDIN_FILENO, Buffer, sizeof(Buffer));
        if (Got < 0 && errno == EINTR)
        {
            continue;
        }
        if (Got < 0)
        {
            Error = std::strerror(errno);
            return false;
        }
        if (Got == 0)
        {
            return true;
        }
        if (int64(Out.size()) + Got > Limit)
        {
            Error = "more than " + FormatBytes(Limit) +
                    (Limit == MaxItemBytes ? ", the most one item can hold"
                                           : ", the size of the whole store");
            return false;
        }
        Out.insert(Out.end(), Buffer, Buffer + Got);
    }
}

// Where put makes a new store: the directory, created here when missing
// (with its missing parents only when asked). Ok, or the printed reason.
EToolExit MakeStoreDirectory(const FToolOptions& Options, const std::string& Path)
{
    std::error_code Error;
    if (fs::is_directory(Path, Error))
    {
        return EToolExit::Ok;
    }
    // The default directory is the cache's own and made whole, as the
    // cache makes it; a --dir is the user's, and a mistyped one must not
    // grow a tree.
    const bool bParents = Options.bParents || !Options.Directory;
    const fs::path Parent = fs::path(Path).parent_path();
    if (!bParents && !Parent.empty() && !fs::is_directory(Parent, Error))
    {
        // Most likely a mistyped --dir: say so rather than build a tree.
        PrintError("%s: no such directory, and neither is %s; give --parents to create both",
                   Path.c_str(), Parent.c_str());
        return EToolExit::NoSuchDirectory;
    }
    if (bParents ? !fs::create_directories(Path, Error) && Error
                 : !fs::create_directory(Path, Error))
    {
        PrintError("%s: cannot create the directory: %s", Path.c_str(),
                   Error ? Error.message().c_str() : "it appeared meanwhile");
        return EToolExit::Failed;
    }
    return EToolExit::Ok;
}
}  // namespace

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

    // The shape of a store is fixed when it is made: into an existing store
    // the shape options may only repeat it.
    const bool bNewStore = !HoldsStore(Directory);
    FPellarnSettings Wanted = GetStoreShape(Directory);
    if (const std::string Error = ApplyShapeOptions(Options, Wanted); !Error.empty())
    {
        return Fail(EToolExit::Usage, "%s", Error.c_str());
    }
    if (!bNewStore && !IsSameShape(Wanted, GetStoreShape(Directory)))
    {
        PrintError(
            "%s holds a store of %s; the shape options would make it %s, which put never "
            "does",
            Directory.Path.c_str(), DescribeShape(GetStoreShape(Directory)).c_str(),
            DescribeShape(Wanted).c_str());
        PrintNote(
            "  to start over in the new shape (every item is deleted): pellarn reset "
            "--dir %s --confirm with the same shape options",
            Directory.Path.c_str());
        return ToExitCode(EToolExit::Usage);
    }
    if (bNewStore)
    {
        std::error_code Ignored;
        const bool bNewDirectory = !fs::exists(Directory.Path, Ignored);
        if (const EToolExit Code = MakeStoreDirectory(Options, Directory.Path);
            Code != EToolExit::Ok)
        {
            return ToExitCode(Code);
        }
        PrintNote("creating a new store in %s%s: %s", Directory.Path.c_str(),
                  bNewDirectory ? " (a new directory)" : "", DescribeShape(Wanted).c_str());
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
    int32 Skipped = 0;
    std::map<std::string, int32> Refusals;  // the cache's reason -> files it refused for it
    std::string LastSaveProblem;            // the last failed save the cache reported
    std::vector<FSHAHash> PutKeys;
    std::vector<uint8> Bytes;
    auto NoteSaveProblems = [&LastSaveProblem](const std::vector<std::string>& Problems)
    {
        for (const std::string& Problem : Problems)
        {
            if (Problem.rfind("Unable to save table file", 0) == 0)
            {
                LastSaveProblem = Problem;
            }
        }
    };
    FProgress Progress("put", static_cast<int64>(Files.size()), "files");
    for (const fs::path& File : Files)
    {
        Progress.Advance();
        const bool bStandardInput = File == StandardInputName;
        const std::string Name = bStandardInput ? "standard input" : File.string();
        if (!bStandardInput && IsInside(File, CacheCanonical))
        {
            PrintNote("skipped %s: it lies inside the cache directory", Name.c_str());
            ++Skipped;
            continue;
        }
        std::string Error;
        if (!bStandardInput)
        {
            // Refused before a byte is read: a file larger than the store
            // would otherwise be read whole only to be turned away.
            std::error_code SizeError;
            const uintmax_t FileBytes = fs::file_size(File, SizeError);
            Error = SizeError ? "" : CheckItemSize(int64(FileBytes), StoreBytes);
        }
        if (Error.empty() &&
            !(bStandardInput
                  ? ReadStandardInput(StoreBytes, Bytes, Error)
                  : ReadWholeFile(File, std::min(MaxItemBytes, StoreBytes), Bytes, Error)))
        {
            // Error is set.
        }
        if (!Error.empty())
        {
            PrintError("%s: %s", Name.c_str(), Error.c_str());
            ++Failures;
            continue;
        }
        if (Bytes.empty())
        {
            PrintNote("skipped %s: it is empty, and the cache stores no empty items", Name.c_str());
            ++Skipped;
            continue;
        }
        const FSHAHash Key = Sha1Of(Bytes.data(), Bytes.size());
        NoteSaveProblems(TakeLibraryProblems());
        const FIoStatus Status =
            Open.Cache->WriteData(Key, Bytes.data(), static_cast<int32>(Bytes.size()));
        (void)Status;  // always Ok: whether the store kept it shows in GetSize
        const std::vector<std::string> Problems = TakeLibraryProblems();
        NoteSaveProblems(Problems);
        if (!Open.Cache->GetSize(Key).IsOk())
        {
            const std::string Reason = DescribeRefusal(Problems);
            PrintError("%s: the cache could not store it: %s", Name.c_str(), Reason.c_str());
            ++Refusals[Reason];
            ++Failures;
            continue;
        }
        PutKeys.push_back(Key);
        PrintStored(Key, bStandardInput ? std::string(StandardInputName) : Name);
    }
    Progress.Finish();

    // Items stored before this put and evicted by it, and items of this put
    // that a later one of it pushed out again.
    int64 Older = 0;
    int64 OwnEvicted = 0;
    std::set<FSHAHash> EvictedKeys;
    for (const FSHAHash& Key : Open.Evictions.TakeKeys())
    {
        const bool bOwn = std::find(PutKeys.begin(), PutKeys.end(), Key) != PutKeys.end();
        (bOwn ? OwnEvicted : Older) += 1;
        EvictedKeys.insert(Key);
    }
    if (Older > 0)
    {
        PrintNote("%lld older items were evicted to make room", static_cast<long long>(Older));
    }
    if (OwnEvicted > 0)
    {
        PrintNote(
            "%lld of the files put now were evicted again by later ones: the store (%s) is "
            "too small for them all",
            static_cast<long long>(OwnEvicted), FormatBytes(StoreBytes).c_str());
    }

    // An item counts as stored only once the table file lists it: the cache
    // saves once more as it closes, and a save that fails leaves the older
    // table, which does not know the items since.
    std::vector<FSHAHash> Kept;
    for (const FSHAHash& Key : PutKeys)
    {
        if (EvictedKeys.count(Key) == 0)
        {
            Kept.push_back(Key);
        }
    }
    Open.Close();
    NoteSaveProblems(TakeLibraryProblems());
    TUniquePtr<FTableContents> Saved;
    int64 SavedBytes = 0;
    std::string Unreadable;
    const bool bTableRead = ReadTableFile(Directory.Path, Saved, SavedBytes, Unreadable);
    int64 Unsaved = 0;
    for (const FSHAHash& Key : Kept)
    {
        Unsaved += bTableRead && Saved->Entries.Find(Key) != nullptr ? 0 : 1;
    }

    const int64 Stored = static_cast<int64>(Kept.size()) - Unsaved;
    PrintNote("put: %lld of %zu files stored, %d not stored, %d skipped",
              static_cast<long long>(Stored), Files.size(), Failures + int32(Unsaved), Skipped);
    for (const auto& [Reason, Count] : Refusals)
    {
        PrintNote("  %d refused by the cache: %s", Count, Reason.c_str());
    }
    if (Unsaved > 0)
    {
        const std::string Why = !bTableRead ? "the table file cannot be read: " + Unreadable
                                : !LastSaveProblem.empty() ? LastSaveProblem
                                                           : "the cache gave no reason";
        PrintError(
            "%lld of the files put were written but are not in the table file, so the store does "
            "not keep them: %s",
            static_cast<long long>(Unsaved), Why.c_str());
    }
    return ToExitCode(Failures > 0 || Unsaved > 0 ? EToolExit::Failed : EToolExit::Ok);
}

int RunReset(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    Directory.Path = ResolveDirectory(Options);
    Directory.Probe = ProbeDirectory(Directory.Path);
    const char* Path = Directory.Path.c_str();
    switch (Directory.Probe.Kind)
    {
        case EDirectoryKind::Missing:
        case EDirectoryKind::NotADirectory:
            return Fail(EToolExit::NoSuchDirectory, "%s: no such directory", Path);
        case EDirectoryKind::Unreadable:
        case EDirectoryKind::Empty:
        case EDirectoryKind::Foreign:
            // Nothing of a cache to reset, and nothing else is ever deleted.
            return Fail(EToolExit::NotCacheDirectory,
                        "%s: not a cache directory (no %s and no tsl_N.data block files in it)",
                        Path, TableFileName);
        case EDirectoryKind::Cache:
            break;
    }

    // Whatever the table says, if it can be read at all: its items are what
    // is given up, and its shape is kept unless the options give another.
    std::string Unreadable;
    int64 TableBytes = 0;
    const bool bReadable = !Directory.Probe.bHasTable ||
                           ReadTableFile(Directory.Path, Directory.Table, TableBytes, Unreadable);
    FPellarnSettings Settings = GetStoreShape(Directory);
    if (!CheckGeometry(Settings).empty())
    {
        Settings = FPellarnSettings();  // a damaged record: start from the defaults
        Settings.Directory = Directory.Path;
    }
    if (const std::string Error = ApplyShapeOptions(Options, Settings); !Error.empty())
    {
        return Fail(EToolExit::Usage, "%s", Error.c_str());
    }
    const int32 Items = Directory.Table ? Directory.Table->Entries.Num() : 0;
    int64 ItemBytes = 0;
    if (Directory.Table)
    {
        for (const auto& Element : Directory.Table->Entries)
        {
            ItemBytes += Element.Value.TotalSize;
        }
    }
    const std::string Losing = bReadable
                                   ? std::to_string(Items) + (Items == 1 ? " item (" : " items (") +
                                         FormatBytes(ItemBytes) + ")"
                                   : "whatever its unreadable table file lists";
    if (!Options.bConfirm)
    {
        PrintError("reset deletes every item of %s, %s, and makes the store anew: %s", Path,
                   Losing.c_str(), DescribeShape(Settings).c_str());
        PrintNote("  give --confirm to do it");
        return ToExitCode(EToolExit::Usage);
    }

    if (const EToolExit Code = LockDirectory(Directory.Path, true, Directory.Lock);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    // The cache's own files and nothing else: the table, its previous image,
    // its change log and the block files. The lock file stays; it is held.
    std::vector<std::string> Doomed = {
        (FString(Directory.Path) / TableFileName).ToStd(),
        (FString(Directory.Path) / TableFileFormat::TemporaryFileName).ToStd(),
        (FString(Directory.Path) / ChangeLogFileName).ToStd()};
    for (const int32 FileId : Directory.Probe.BlockFileIds)
    {
        Doomed.push_back(GetBlockFilePath(Directory.Path, FileId));
    }
    for (const std::string& File : Doomed)
    {
        std::error_code Error;
        if (!fs::remove(File, Error) && Error)
        {
            return Fail(EToolExit::Failed, "%s: cannot delete: %s", File.c_str(),
                        Error.message().c_str());
        }
    }

    // Opening the emptied directory creates the block files, and releasing
    // the cache saves the empty table.
    FCacheDirectory Emptied;
    Emptied.Path = Directory.Path;
    Emptied.Lock = std::move(Directory.Lock);
    FToolOptions Shaped = Options;
    Shaped.BlockSize = Settings.BlockSize;
    Shaped.FileSize = Settings.FileSize;
    Shaped.NumFiles = Settings.NumFiles;
    Shaped.MaxSize.reset();
    {
        FOpenCache Open;
        if (const EToolExit Code = OpenCache(Shaped, Emptied, Open); Code != EToolExit::Ok)
        {
            return ToExitCode(Code);
        }
    }
    PrintResult("reset %s: deleted %s; the store is empty, %s", Path, Losing.c_str(),
                DescribeShape(Settings).c_str());
    return ToExitCode(EToolExit::Ok);
}

namespace
{
// The start of rm: parses the key, checks the directory and its table,
// opens the cache and looks the item up. Returns the exit code to stop
// with, or nothing with Open set.
std::optional<int> OpenStoredItem(const FToolOptions& Options, FSHAHash& Key, FOpenCache& Open)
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
    if (!Open.Cache->GetSize(Key).IsOk())
    {
        return Fail(EToolExit::KeyAbsent, "key absent: %s", *Key.ToString());
    }
    return std::nullopt;
}
}  // namespace

namespace
{
// get with --remote: a key the directory lacks is read from the tier, which
// the cache then keeps. The directory may be new. Returns the exit code to
// stop with, or nothing with Bytes holding the requested range.
std::optional<int> ReadThroughTier(const FToolOptions& Options, TArray<uint8>& Bytes)
{
    FSHAHash Key;
    if (const EToolExit Code = ParseKey(Options.Arguments[0], Key); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::CreateIfNeeded, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    std::error_code CreateError;
    fs::create_directories(Directory.Path, CreateError);
    FOpenCache Open;
    if (const EToolExit Code = OpenCache(Options, Directory, Open); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    // The whole item, so that the range can be checked against its size.
    const TArray<uint8> Item = Open.Cache->ReadData(Key, 0, 0).Consume();
    if (Item.empty())
    {
        return Fail(EToolExit::KeyAbsent, "key absent here and in the remote tier: %s",
                    *Key.ToString());
    }
    const int64 Total = int64(Item.size());
    const int64 Offset = Options.Offset.value_or(0);
    const int64 Size = Options.Size.value_or(0);
    if (Offset > Total || Size > Total - Offset)
    {
        return Fail(EToolExit::Failed,
                    "the range asked for ends past the end of the item (%lld "
                    "bytes)",
                    static_cast<long long>(Total));
    }
    Bytes.assign(Item.begin() + Offset, Size > 0 ? Item.begin() + Offset + Size : Item.end());
    return std::nullopt;
}
}  // namespace

int RunGetThroughTier(const FToolOptions& Options)
{
    TArray<uint8> Bytes;
    if (const std::optional<int> Exit = ReadThroughTier(Options, Bytes))
    {
        return *Exit;
    }
    return WriteGetOutput(Options, Bytes);
}

int WriteGetOutput(const FToolOptions& Options, const TArray<uint8>& Bytes)
{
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

int RunRemove(const FToolOptions& Options)
{
    FSHAHash Key;
    FOpenCache Open;
    if (const std::optional<int> Exit = OpenStoredItem(Options, Key, Open))
    {
        return *Exit;
    }
    TakeLibraryProblems();
    Open.Cache->RemoveData(Key);
    if (Open.Cache->GetSize(Key).IsOk())
    {
        return Fail(EToolExit::Failed, "the cache did not remove %s: %s", *Key.ToString(),
                    TakeLastLibraryProblem().c_str());
    }
    // The removal is kept only once the table file no longer lists the key:
    // a save that fails leaves the older table, which still does.
    std::vector<std::string> Problems = TakeLibraryProblems();
    Open.Close();
    for (std::string& Problem : TakeLibraryProblems())
    {
        Problems.push_back(std::move(Problem));
    }
    TUniquePtr<FTableContents> Saved;
    int64 SavedBytes = 0;
    std::string Unreadable;
    if (ReadTableFile(ResolveDirectory(Options), Saved, SavedBytes, Unreadable) &&
        Saved->Entries.Find(Key) != nullptr)
    {
        return Fail(EToolExit::Failed,
                    "the cache removed %s but could not save its table file, which still "
                    "lists it: %s",
                    *Key.ToString(),
                    Problems.empty() ? "the cache gave no reason" : Problems.back().c_str());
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
