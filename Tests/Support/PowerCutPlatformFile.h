// A platform file that knows what a power cut could take away.
//
// It watches one directory (flat: the files directly inside it) and passes
// every call through to the file system underneath, so the code under test
// sees an ordinary, working directory. Alongside, it keeps what the storage
// device is sure to hold: per file, the contents as of its last forced flush
// and the writes, truncations and allocations made since; for the
// directory, its names as of the last directory sync and the creations,
// deletions, renames and exchanges made since. A flush of any handle of a
// file forces all of that file's changes; a directory sync forces all of the
// directory's changes.
//
// ProduceState writes, into another directory, one state that a power cut at
// this moment could leave: every forced change is there; each unforced
// change to a file is kept or dropped on its own (a write whole, or page by
// page); the unforced directory changes are replayed in order, each kept or
// reverted, a change being kept only where the names it acts on are as they
// were when it was made (so a rename of a file whose creation was reverted
// is reverted too). The seed chooses; each seed also draws how likely a
// change is to survive, so that some states keep nearly everything and some
// nearly nothing.
//
// A crash point makes the Nth change (any write, truncation, allocation,
// flush, creation, deletion, rename, exchange or directory sync, counted from
// the start) call a function before it is made, typically one that produces
// a state and ends the process: everything after the cut never happens.
//
// The files already in the directory when the object is made are taken as
// forced: they are what a restart after the previous cut found. Flushes and
// directory syncs are not passed down; only their effect is recorded.
// Thread-safe; the crash function runs with the object's lock held and may
// call ProduceState.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/PlatformFile.h"

class FPowerCutPlatformFile : public FForwardingPlatformFile
{
public:
    explicit FPowerCutPlatformFile(const FString& InDirectory,
                                   IPlatformFile& InLower = GetPosixPlatformFile());
    ~FPowerCutPlatformFile() override;

    // Calls OnCrash just before change number ChangeNumber (1-based, counted
    // since the object was made) is made. 0 switches it off.
    void SetCrashPoint(int64 ChangeNumber, std::function<void()> OnCrash);
    int64 GetChangeCount() const;

    struct FStateFigures
    {
        int64 Files = 0;                // files in the produced directory
        int64 UnforcedFileChanges = 0;  // writes (or pages of them), truncations, allocations
        int64 KeptFileChanges = 0;
        int64 UnforcedDirectoryChanges = 0;
        int64 KeptDirectoryChanges = 0;
    };

    // Writes a state a power cut now could leave into TargetDirectory, which
    // is created and must not exist or be empty. The same seed and the same
    // history give the same state.
    FStateFigures ProduceState(const std::string& TargetDirectory, uint64 Seed);

    // Changes made and not yet forced, over every file and the directory.
    int64 GetUnforcedChanges() const;

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override;
    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override;
    bool DeleteFile(const FString& Filename) override;
    bool MoveFile(const FString& To, const FString& From) override;
    bool SwapFiles(const FString& A, const FString& B) override;
    bool SyncDirectory(const FString& Directory) override;

    // Used by the handles this object hands out.
    struct FInode;
    bool WriteThrough(IFileHandle& Lower, FInode& Inode, const uint8* Source, int64 Bytes);
    bool TruncateThrough(IFileHandle& Lower, FInode& Inode, int64 NewSize);
    bool PreallocateThrough(IFileHandle& Lower, FInode& Inode, int64 NewSize);
    void Force(FInode& Inode);

private:
    // The file's name when Path lies directly in the watched directory.
    bool GetWatchedName(const FString& Path, std::string& OutName) const;
    // Counts one change and fires the crash point when it is due.
    void CountChange();
    std::shared_ptr<FInode> CaptureExisting(const std::string& Name);
    TUniquePtr<IFileHandle> Wrap(TUniquePtr<IFileHandle> Lower, const std::string& Name,
                                 bool bTruncated);

    struct FDirectoryChange
    {
        enum class EKind
        {
            Create,
            Delete,
            Rename,
            Exchange
        };
        EKind Kind;
        std::string A;  // Create, Delete: the name; Rename: from; Exchange: one side
        std::string B;  // Rename: to; Exchange: the other side
        std::shared_ptr<FInode> InodeA;  // the file A named when the change was made
        std::shared_ptr<FInode> InodeB;  // Exchange: the file B named
    };
    using FNames = std::map<std::string, std::shared_ptr<FInode>>;
    static bool ApplyIfConsistent(FNames& Names, const FDirectoryChange& Change);

    std::string Directory;
    mutable std::recursive_mutex Mutex;
    FNames ForcedNames;   // the directory as the device holds it for sure
    FNames CurrentNames;  // as the file system shows it now
    std::vector<FDirectoryChange> UnforcedNameChanges;
    int64 ChangeCount = 0;
    int64 CrashPoint = 0;
    std::function<void()> OnCrash;
};
