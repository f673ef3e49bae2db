// The commands of the pellarn tool. Each returns the process exit code
// (EToolExit) and has already printed its one-line error when that is not 0.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "CacheDirectory.h"
#include "IPellarn.h"
#include "Options.h"

namespace PellarnTool
{
// Commands that go through the cache (IPellarn).
int RunPut(const FToolOptions& Options);
int RunRemove(const FToolOptions& Options);
int RunCompact(const FToolOptions& Options);
int RunReset(const FToolOptions& Options);
int RunDemo(const FToolOptions& Options);

// Commands that only read the directory and never open the cache, so they
// create, delete and rewrite nothing and work on a store they cannot write.
int RunGet(const FToolOptions& Options);
int RunHas(const FToolOptions& Options);
int RunList(const FToolOptions& Options);
int RunStat(const FToolOptions& Options);
int RunVerify(const FToolOptions& Options);
int RunDump(const FToolOptions& Options);

// Collects the keys the cache reports through OnDataEvicted. The handler
// runs on whichever thread stores the write (the worker, or the caller when
// writes run on the calling thread) while the cache holds its lock, so it
// only records the key and never calls back into the cache.
class FEvictionLog
{
public:
    void Bind(IPellarn& Cache);
    void Unbind(IPellarn& Cache);
    std::vector<FSHAHash> TakeKeys();
    int64 GetCount() const { return Count.load(); }

private:
    std::mutex Mutex;
    std::vector<FSHAHash> Keys;
    std::atomic<int64> Count{0};
    FDelegateHandle Handle;
};

// Whether Directory holds a store already: a table that lists block files,
// or block files without a table.
bool HoldsStore(const FCacheDirectory& Directory);

// The shape (block size, file size, number of files) of the store in
// Directory, or the cache's defaults when it holds none.
FPellarnSettings GetStoreShape(const FCacheDirectory& Directory);

// Applies the shape options to Settings: --block-size, then --max-size, which
// chooses as few block files as hold that total at no more than 2 GiB each,
// of equal size and a whole number of blocks (so the store may come out a
// little smaller than asked), or --file-size and --files. Empty when the
// result can make block files, otherwise why not.
std::string ApplyShapeOptions(const FToolOptions& Options, FPellarnSettings& Settings);

bool IsSameShape(const FPellarnSettings& A, const FPellarnSettings& B);
// "5.0 GiB: 3 block files of 1.67 GiB in blocks of 8.0 KiB".
std::string DescribeShape(const FPellarnSettings& Settings);

// The settings for opening Directory: the shape of the store there, so that
// opening creates no new file, or for a directory without a store, the
// defaults with the shape options applied.
FPellarnSettings MakeSettings(const FToolOptions& Options, const FCacheDirectory& Directory,
                              bool bUseWorkerThread);

// Copies --remote into Settings (the password from $PELLARN_REMOTE_PASSWORD).
void ApplyRemoteOptions(const FToolOptions& Options, FPellarnSettings& Settings);

// stat --remote: each node of the tier at Options.Remote, the items under
// its namespace with their bytes, and how many of Table's items it holds,
// asked of the nodes without moving any value (RemoteStat.cpp).
void PrintRemoteTierState(const FToolOptions& Options, const FTableContents* Table);

// get with --remote: reads through a cache on the tier, so a key the
// directory lacks comes from the tier and is kept.
int RunGetThroughTier(const FToolOptions& Options);

// Writes the bytes get read to the -o file or to stdout; the exit code.
int WriteGetOutput(const FToolOptions& Options, const TArray<uint8>& Bytes);

// Empty when the settings can make block files; otherwise why not (a file
// smaller than one block, or more blocks than a block file can count).
std::string CheckGeometry(const FPellarnSettings& Settings);

// Parses a key argument; prints the error and returns MalformedKey when it
// is not 40 hexadecimal characters.
EToolExit ParseKey(const std::string& Text, FSHAHash& Out);
}  // namespace PellarnTool
