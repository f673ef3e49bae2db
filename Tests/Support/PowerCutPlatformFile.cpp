/*
 * Models what a power cut may leave of one directory. Operations on its files go to the lower
 * platform file and are also recorded: each file has a forced state plus a list of changes not yet
 * forced, and the directory has forced names plus a list of name changes. Flushing a handle forces
 * a file's contents, SyncDirectory forces the names, and neither does the other's work.
 * ProduceState then writes one possible aftermath into another directory, with a random part of
 * the unforced changes. A recursive mutex guards all records, so a crash callback may call back
 * into the object.
 */
#include "PowerCutPlatformFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "Core/Check.h"

namespace
{
// The granule in which a write may reach the device in pieces: a page of the
// page cache.
constexpr int64 PageSize = 4096;

using FPages = std::map<int64, std::vector<uint8>>;

// Returns the page at Index, creating it as zeros. Every page in the map is a full PageSize bytes
// long, which the copying code relies on.
std::vector<uint8>& GetPage(FPages& Pages, int64 Index)
{
    std::vector<uint8>& Page = Pages[Index];
    if (Page.empty())
    {
        Page.assign(size_t(PageSize), 0);
    }
    return Page;
}

// Splits the write at page boundaries. 200 bytes at offset 4000 put 96 into page 0 from byte 4000
// on and 104 at the start of page 1, and the size becomes at least 4200.
void ApplyWrite(FPages& Pages, int64& Size, int64 Offset, const uint8* Source, int64 Bytes)
{
    int64 Done = 0;
    while (Done < Bytes)
    {
        const int64 At = Offset + Done;
        const int64 InPage = At % PageSize;
        const int64 Count = std::min(Bytes - Done, PageSize - InPage);
        std::memcpy(GetPage(Pages, At / PageSize).data() + InPage, Source + Done, size_t(Count));
        Done += Count;
    }
    Size = std::max(Size, Offset + Bytes);
}

// Drops the pages wholly past the new end and clears the tail of the last one. For NewSize 5000
// pages from 2 on go, and page 1 is zeroed from byte 904; for 4096 page 1 goes and page 0 stays
// untouched.
void ApplySetSize(FPages& Pages, int64& Size, int64 NewSize)
{
    // Bytes past the new end are gone, and come back as zeros if the file
    // grows again.
    Pages.erase(Pages.lower_bound((NewSize + PageSize - 1) / PageSize), Pages.end());
    if (NewSize % PageSize != 0)
    {
        const auto Last = Pages.find(NewSize / PageSize);
        if (Last != Pages.end())
        {
            std::fill(Last->second.begin() + (NewSize % PageSize), Last->second.end(), uint8(0));
        }
    }
    Size = NewSize;
}

// Brings paths into one form so that they can be compared as strings. The work is on the text
// alone, so symbolic links are not resolved. Trailing slashes go, except for the root itself.
std::string Normalise(const std::string& Path)
{
    std::string Result = std::filesystem::absolute(Path).lexically_normal().string();
    while (Result.size() > 1 && Result.back() == '/')
    {
        Result.pop_back();
    }
    return Result;
}
}  // namespace

// A file's contents apart from its name. Name maps, recorded name changes and open handles share
// it, so it outlives a rename or a deletion for as long as one of them refers to it.
struct FPowerCutPlatformFile::FInode
{
    // One change to the contents. The list keeps them in the order they were made, and replaying
    // depends on it: a write followed by a truncation differs from the reverse.
    struct FChange
    {
        bool bWrite = false;  // a write of Bytes at Offset; otherwise the size becomes Size
        int64 Offset = 0;
        std::vector<uint8> Bytes;
        int64 Size = 0;
        bool bGrowOnly = false;  // a reservation: the size becomes at least Size
    };

    // Sparse: a page missing here but below ForcedSize reads as zeros.
    FPages ForcedPages;
    int64 ForcedSize = 0;
    std::vector<FChange> Unforced;
};

namespace
{
// A truncation sets the size; a reservation only grows it, with zeros.
void ApplySize(FPages& Pages, int64& Size, const FPowerCutPlatformFile::FInode::FChange& Change)
{
    // Growing needs no new pages, because missing pages and the bytes behind the end of the last
    // page are zeros already.
    if (!Change.bGrowOnly)
    {
        ApplySetSize(Pages, Size, Change.Size);
    }
    else if (Change.Size > Size)
    {
        Size = Change.Size;
    }
}
}  // namespace

namespace
{
// Passes reads and positions straight to the lower handle and sends everything that changes the
// file through the owner, which counts and records it under its lock. It holds the owner by
// reference, so the platform file must outlive its handles.
class FRecordingHandle final : public IFileHandle
{
public:
    FRecordingHandle(TUniquePtr<IFileHandle> InLower, FPowerCutPlatformFile& InOwner,
                     std::shared_ptr<FPowerCutPlatformFile::FInode> InInode)
        : Lower(std::move(InLower)), Owner(InOwner), Inode(std::move(InInode))
    {
    }
    int64 Tell() override { return Lower->Tell(); }
    bool Seek(int64 NewPosition) override { return Lower->Seek(NewPosition); }
    bool Read(uint8* Destination, int64 BytesToRead) override
    {
        return Lower->Read(Destination, BytesToRead);
    }
    bool Write(const uint8* Source, int64 BytesToWrite) override
    {
        return Owner.WriteThrough(*Lower, *Inode, Source, BytesToWrite);
    }
    int64 Size() override { return Lower->Size(); }
    bool Truncate(int64 NewSize) override { return Owner.TruncateThrough(*Lower, *Inode, NewSize); }
    // Reserving changes what the file holds only by growing it with zeros,
    // which a power cut may lose like any other size change not forced.
    bool Preallocate(int64 NewSize) override
    {
        return Owner.PreallocateThrough(*Lower, *Inode, NewSize);
    }
    // Both kinds of flush count as forcing the whole file. This happens in the records alone; the
    // lower handle is not flushed.
    bool Flush(bool) override
    {
        Owner.Force(*Inode);
        return true;
    }

private:
    TUniquePtr<IFileHandle> Lower;
    FPowerCutPlatformFile& Owner;
    std::shared_ptr<FPowerCutPlatformFile::FInode> Inode;
};
}  // namespace

// Files already present count as fully forced, names and contents alike, so both maps start with
// the same inodes. Subdirectories are not entered, and a directory that cannot be listed leaves
// the maps empty.
FPowerCutPlatformFile::FPowerCutPlatformFile(const FString& InDirectory, IPlatformFile& InLower)
    : FForwardingPlatformFile(InLower), Directory(Normalise(InDirectory.ToStd()))
{
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(Directory, Error))
    {
        if (Entry.is_regular_file())
        {
            const std::string Name = Entry.path().filename().string();
            std::shared_ptr<FInode> Inode = CaptureExisting(Name);
            ForcedNames[Name] = Inode;
            CurrentNames[Name] = Inode;
        }
    }
}

FPowerCutPlatformFile::~FPowerCutPlatformFile() = default;

// Reads a file as it stands into a new inode with nothing unforced. One that cannot be opened
// gives an empty inode.
std::shared_ptr<FPowerCutPlatformFile::FInode> FPowerCutPlatformFile::CaptureExisting(
    const std::string& Name)
{
    auto Inode = std::make_shared<FInode>();
    TUniquePtr<IFileHandle> Handle = Lower.OpenRead(FString(Directory + "/" + Name), false);
    if (!Handle)
    {
        return Inode;
    }
    Inode->ForcedSize = std::max<int64>(Handle->Size(), 0);
    std::vector<uint8> Page(static_cast<size_t>(PageSize));
    const std::vector<uint8> Zeros(static_cast<size_t>(PageSize), 0);
    for (int64 Offset = 0; Offset < Inode->ForcedSize; Offset += PageSize)
    {
        const int64 Count = std::min(PageSize, Inode->ForcedSize - Offset);
        // The last page may be read only in part; clearing the buffer first keeps bytes of the
        // page before it out of the tail.
        std::fill(Page.begin(), Page.end(), uint8(0));
        if (!Handle->Seek(Offset) || !Handle->Read(Page.data(), Count))
        {
            break;
        }
        // Pages of zeros are left out: a missing page reads as zeros.
        if (Page != Zeros)
        {
            Inode->ForcedPages[Offset / PageSize] = Page;
        }
    }
    return Inode;
}

// ChangeNumber is 1-based and counts from the construction of this object, not from this call, so
// a number already passed does not fire. Zero or less turns the crash point off.
void FPowerCutPlatformFile::SetCrashPoint(int64 ChangeNumber, std::function<void()> InOnCrash)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CrashPoint = ChangeNumber;
    OnCrash = std::move(InOnCrash);
}

int64 FPowerCutPlatformFile::GetChangeCount() const
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    return ChangeCount;
}

// Callers hold the mutex and call this before they carry out the change. With a crash point of 3
// the callback thus sees changes 1 and 2 but not 3. Changes that then fail in the lower platform
// file have been counted as well.
void FPowerCutPlatformFile::CountChange()
{
    ++ChangeCount;
    if (CrashPoint > 0 && ChangeCount == CrashPoint && OnCrash)
    {
        // Runs a copy, because the callback may call SetCrashPoint and so replace OnCrash while it
        // is running.
        const std::function<void()> Crash = OnCrash;
        Crash();
    }
}

// True for direct children of the directory only: with /tmp/w watched, /tmp/w/a gives "a", while
// /tmp/w/s/a is left to the lower platform file without any record.
bool FPowerCutPlatformFile::GetWatchedName(const FString& Path, std::string& OutName) const
{
    const std::filesystem::path Normal(Normalise(Path.ToStd()));
    if (Normal.parent_path().string() != Directory || !Normal.has_filename())
    {
        return false;
    }
    OutName = Normal.filename().string();
    return true;
}

// Expects the mutex to be held and the lower open to have succeeded. An unknown name is recorded
// as a creation, so OpenRead has to register a file it finds before calling this.
TUniquePtr<IFileHandle> FPowerCutPlatformFile::Wrap(TUniquePtr<IFileHandle> LowerHandle,
                                                    const std::string& Name, bool bTruncated)
{
    std::shared_ptr<FInode>& Inode = CurrentNames[Name];
    if (!Inode)
    {
        // A file the directory did not have: its creation is a change of
        // the directory.
        Inode = std::make_shared<FInode>();
        UnforcedNameChanges.push_back(
            FDirectoryChange{FDirectoryChange::EKind::Create, Name, {}, Inode, nullptr});
    }
    else if (bTruncated)
    {
        // Emptying an existing file is a size change to 0 that is not forced yet, so the old
        // contents may come back after a power cut. A new file needs no such entry, as its inode
        // starts empty.
        Inode->Unforced.push_back(FInode::FChange{false, 0, {}, 0});
    }
    return MakeUnique<FRecordingHandle>(std::move(LowerHandle), *this, Inode);
}

TUniquePtr<IFileHandle> FPowerCutPlatformFile::OpenWrite(const FString& Filename, bool bAppend,
                                                         bool bAllowRead)
{
    std::string Name;
    if (!GetWatchedName(Filename, Name))
    {
        return Lower.OpenWrite(Filename, bAppend, bAllowRead);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    // Opening an existing file for appending changes nothing by itself, so it is not counted as a
    // change.
    const bool bExists = CurrentNames.count(Name) > 0;
    if (!bExists || !bAppend)
    {
        CountChange();
    }
    TUniquePtr<IFileHandle> Handle = Lower.OpenWrite(Filename, bAppend, bAllowRead);
    if (!Handle)
    {
        return nullptr;
    }
    return Wrap(std::move(Handle), Name, !bAppend);
}

TUniquePtr<IFileHandle> FPowerCutPlatformFile::OpenRead(const FString& Filename, bool bAllowWrite)
{
    std::string Name;
    if (!GetWatchedName(Filename, Name))
    {
        return Lower.OpenRead(Filename, bAllowWrite);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    TUniquePtr<IFileHandle> Handle = Lower.OpenRead(Filename, bAllowWrite);
    if (!Handle)
    {
        return nullptr;
    }
    // Read handles are wrapped too: a flush through one forces the file.
    if (CurrentNames.count(Name) == 0)
    {
        // Made behind this object's back; take it as it is.
        std::shared_ptr<FInode> Inode = CaptureExisting(Name);
        // Entered in both maps, so the file counts as forced and Wrap does not take it for a new
        // one.
        CurrentNames[Name] = Inode;
        ForcedNames[Name] = Inode;
    }
    return Wrap(std::move(Handle), Name, false);
}

// The inode moves into the recorded change and ForcedNames stays as it is, so the file can still
// turn up in a produced state until the directory is synced.
bool FPowerCutPlatformFile::DeleteFile(const FString& Filename)
{
    std::string Name;
    if (!GetWatchedName(Filename, Name))
    {
        return Lower.DeleteFile(Filename);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    if (!Lower.DeleteFile(Filename))
    {
        return false;
    }
    const auto Found = CurrentNames.find(Name);
    if (Found != CurrentNames.end())
    {
        UnforcedNameChanges.push_back(
            FDirectoryChange{FDirectoryChange::EKind::Delete, Name, {}, Found->second, nullptr});
        CurrentNames.erase(Found);
    }
    return true;
}

// Recorded only when both names lie in the watched directory. A file that To named before loses
// that name in CurrentNames, but ForcedNames still has it if the name was forced, so either file
// may appear under To after a cut.
bool FPowerCutPlatformFile::MoveFile(const FString& To, const FString& From)
{
    std::string ToName;
    std::string FromName;
    if (!GetWatchedName(To, ToName) || !GetWatchedName(From, FromName))
    {
        return Lower.MoveFile(To, From);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    if (!Lower.MoveFile(To, From))
    {
        return false;
    }
    const auto Found = CurrentNames.find(FromName);
    if (Found != CurrentNames.end() && FromName != ToName)
    {
        // Copied out first, because erasing the entry would destroy the pointer it holds.
        const std::shared_ptr<FInode> Inode = Found->second;
        UnforcedNameChanges.push_back(
            FDirectoryChange{FDirectoryChange::EKind::Rename, FromName, ToName, Inode, nullptr});
        CurrentNames.erase(Found);
        CurrentNames[ToName] = Inode;
    }
    return true;
}

// Recorded as a single Exchange, so a power cut keeps both sides of the swap or neither; no state
// has one file under both names because of it.
bool FPowerCutPlatformFile::SwapFiles(const FString& A, const FString& B)
{
    std::string NameA;
    std::string NameB;
    if (!GetWatchedName(A, NameA) || !GetWatchedName(B, NameB))
    {
        return Lower.SwapFiles(A, B);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    if (!Lower.SwapFiles(A, B))
    {
        return false;
    }
    const auto FoundA = CurrentNames.find(NameA);
    const auto FoundB = CurrentNames.find(NameB);
    if (FoundA != CurrentNames.end() && FoundB != CurrentNames.end() && NameA != NameB)
    {
        UnforcedNameChanges.push_back(FDirectoryChange{FDirectoryChange::EKind::Exchange, NameA,
                                                       NameB, FoundA->second, FoundB->second});
        std::swap(FoundA->second, FoundB->second);
    }
    return true;
}

// Forces names but no contents: a new file that was synced here and not flushed can come back
// empty. For the watched directory nothing is passed to the lower platform file.
bool FPowerCutPlatformFile::SyncDirectory(const FString& InDirectory)
{
    if (Normalise(InDirectory.ToStd()) != Directory)
    {
        return Lower.SyncDirectory(InDirectory);
    }
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    ForcedNames = CurrentNames;
    UnforcedNameChanges.clear();
    return true;
}

bool FPowerCutPlatformFile::WriteThrough(IFileHandle& LowerHandle, FInode& Inode,
                                         const uint8* Source, int64 Bytes)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    const int64 Offset = LowerHandle.Tell();
    const bool bWritten = LowerHandle.Write(Source, Bytes);
    // A failed write may still have written a part; the handle's position
    // says how much.
    const int64 Done = std::clamp<int64>(LowerHandle.Tell() - Offset, 0, Bytes);
    if (Done > 0)
    {
        Inode.Unforced.push_back(
            FInode::FChange{true, Offset, std::vector<uint8>(Source, Source + Done), 0});
    }
    return bWritten;
}

bool FPowerCutPlatformFile::PreallocateThrough(IFileHandle& LowerHandle, FInode& Inode,
                                               int64 NewSize)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    if (!LowerHandle.Preallocate(NewSize))
    {
        return false;
    }
    // The last field marks it as growing only: reserving less than the current size must not cut
    // the file when it is replayed.
    Inode.Unforced.push_back(FInode::FChange{false, 0, {}, NewSize, true});
    return true;
}

// Recorded only if the lower truncation worked. The size may also go up, in which case the new
// part reads as zeros.
bool FPowerCutPlatformFile::TruncateThrough(IFileHandle& LowerHandle, FInode& Inode, int64 NewSize)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    if (!LowerHandle.Truncate(NewSize))
    {
        return false;
    }
    Inode.Unforced.push_back(FInode::FChange{false, 0, {}, NewSize});
    return true;
}

// Replays the unforced changes in order onto the forced state and empties the list. The file's
// name is not forced by this; that takes SyncDirectory.
void FPowerCutPlatformFile::Force(FInode& Inode)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    CountChange();
    for (const FInode::FChange& Change : Inode.Unforced)
    {
        if (Change.bWrite)
        {
            ApplyWrite(Inode.ForcedPages, Inode.ForcedSize, Change.Offset, Change.Bytes.data(),
                       int64(Change.Bytes.size()));
        }
        else
        {
            ApplySize(Inode.ForcedPages, Inode.ForcedSize, Change);
        }
    }
    Inode.Unforced.clear();
}

// Applies a name change only if Names still fits it, since an earlier change it builds on may have
// been lost. If the creation of "t" did not survive, renaming "t" to "u" finds no "t" and returns
// false with Names untouched.
bool FPowerCutPlatformFile::ApplyIfConsistent(FNames& Names, const FDirectoryChange& Change)
{
    const auto Names_A = Names.find(Change.A);
    // The name alone is not enough: after a deletion and a new creation the same name may stand
    // for another file.
    const bool bANamesItsFile = Names_A != Names.end() && Names_A->second == Change.InodeA;
    switch (Change.Kind)
    {
        case FDirectoryChange::EKind::Create:
            if (Names_A != Names.end())
            {
                return false;
            }
            Names[Change.A] = Change.InodeA;
            return true;
        case FDirectoryChange::EKind::Delete:
            if (!bANamesItsFile)
            {
                return false;
            }
            Names.erase(Names_A);
            return true;
        case FDirectoryChange::EKind::Rename:
            if (!bANamesItsFile)
            {
                return false;
            }
            Names.erase(Names_A);
            // Replaces whatever B named before, as a rename does.
            Names[Change.B] = Change.InodeA;
            return true;
        case FDirectoryChange::EKind::Exchange:
        {
            const auto Names_B = Names.find(Change.B);
            if (!bANamesItsFile || Names_B == Names.end() || Names_B->second != Change.InodeB)
            {
                return false;
            }
            std::swap(Names_A->second, Names_B->second);
            return true;
        }
    }
    return false;
}

// Writes one possible aftermath into TargetDirectory, with Seed driving the random choices. The
// records are not changed, so it can be called again with other seeds for the same moment. Files
// already in TargetDirectory under other names stay there, so give each state a fresh directory.
FPowerCutPlatformFile::FStateFigures FPowerCutPlatformFile::ProduceState(
    const std::string& TargetDirectory, uint64 Seed)
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    std::mt19937_64 Random(Seed);
    std::uniform_real_distribution<double> Unit(0.0, 1.0);
    // How likely an unforced change is to survive: now and then none or all
    // of them, otherwise anything in between.
    const double Pick = Unit(Random);
    // A Pick of 0.1 keeps nothing and one of 0.9 keeps everything, because Unit stays below 1.0; a
    // Pick of 0.5 draws the survival rate anew.
    const double Survival = Pick < 0.15 ? 0.0 : Pick > 0.85 ? 1.0 : Unit(Random);
    auto Survives = [&]() { return Unit(Random) < Survival; };

    FStateFigures Figures;
    FNames Names = ForcedNames;
    for (const FDirectoryChange& Change : UnforcedNameChanges)
    {
        ++Figures.UnforcedDirectoryChanges;
        // Each change is drawn on its own, so a later one may survive an earlier one that was
        // lost. It counts as kept only if it also fits the names so far.
        if (Survives() && ApplyIfConsistent(Names, Change))
        {
            ++Figures.KeptDirectoryChanges;
        }
    }

    std::error_code Error;
    std::filesystem::create_directories(TargetDirectory, Error);
    TSL_CHECK(!Error);
    for (const auto& [Name, Inode] : Names)
    {
        // Works on copies, so the inode's forced state stays as it was for further calls.
        FPages Pages = Inode->ForcedPages;
        int64 Size = Inode->ForcedSize;
        for (const FInode::FChange& Change : Inode->Unforced)
        {
            if (!Change.bWrite)
            {
                ++Figures.UnforcedFileChanges;
                if (Survives())
                {
                    ++Figures.KeptFileChanges;
                    ApplySize(Pages, Size, Change);
                }
                continue;
            }
            const int64 Bytes = int64(Change.Bytes.size());
            // About three writes in four survive or vanish whole; the others are torn into pages
            // below.
            if (Unit(Random) < 0.75)
            {
                ++Figures.UnforcedFileChanges;
                if (Survives())
                {
                    ++Figures.KeptFileChanges;
                    ApplyWrite(Pages, Size, Change.Offset, Change.Bytes.data(), Bytes);
                }
                continue;
            }
            // Page by page: each piece of the write that falls in one page
            // reaches the device or not, on its own.
            for (int64 Done = 0; Done < Bytes;)
            {
                const int64 At = Change.Offset + Done;
                // A torn write of 200 bytes at offset 4000 becomes pieces of 96 and 104 bytes and
                // counts as two changes in the figures. If only the second survives, the file
                // still grows to 4200 and the first 96 bytes keep their older contents, or zeros.
                const int64 Count = std::min(Bytes - Done, PageSize - At % PageSize);
                ++Figures.UnforcedFileChanges;
                if (Survives())
                {
                    ++Figures.KeptFileChanges;
                    ApplyWrite(Pages, Size, At, Change.Bytes.data() + Done, Count);
                }
                Done += Count;
            }
        }

        const std::string Path = TargetDirectory + "/" + Name;
        const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        TSL_CHECK(Fd >= 0);
        for (const auto& [Index, Page] : Pages)
        {
            const int64 Offset = Index * PageSize;
            // The last page is cut at the file's size: with 5000 bytes, page 1 contributes 904.
            const int64 Count = std::min(PageSize, Size - Offset);
            if (Count > 0)
            {
                const ssize_t Put = ::pwrite(Fd, Page.data(), size_t(Count), Offset);
                TSL_CHECK(Put == Count);
            }
        }
        // Gives the file its exact length even where no page was written at its end, such as after
        // a reservation; the gaps read as zeros.
        const int Cut = ::ftruncate(Fd, Size);
        TSL_CHECK(Cut == 0);
        ::close(Fd);
        ++Figures.Files;
    }
    return Figures;
}

// Counts pending name changes plus the pending changes of every file they or the current names
// refer to. A deleted file is thus included until its deletion is forced.
int64 FPowerCutPlatformFile::GetUnforcedChanges() const
{
    std::lock_guard<std::recursive_mutex> Guard(Mutex);
    int64 Count = int64(UnforcedNameChanges.size());
    std::vector<const FInode*> Seen;
    auto Add = [&](const std::shared_ptr<FInode>& Inode)
    {
        // One inode can be reached through a name and through several changes, so each is counted
        // once. InodeB is null for everything but an exchange.
        if (Inode && std::find(Seen.begin(), Seen.end(), Inode.get()) == Seen.end())
        {
            Seen.push_back(Inode.get());
            Count += int64(Inode->Unforced.size());
        }
    };
    for (const auto& [Name, Inode] : CurrentNames)
    {
        Add(Inode);
    }
    for (const FDirectoryChange& Change : UnforcedNameChanges)
    {
        Add(Change.InodeA);
        Add(Change.InodeB);
    }
    return Count;
}
