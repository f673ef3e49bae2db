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
int RunGet(const FToolOptions& Options);
int RunHas(const FToolOptions& Options);
int RunRemove(const FToolOptions& Options);
int RunCompact(const FToolOptions& Options);
int RunDemo(const FToolOptions& Options);

// Commands that only read the directory (never open the cache).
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

// The settings for opening Directory: what the options say, and where they
// are silent, the geometry of the store already there (its block size,
// file size and number of files), so that opening creates no new file.
FPellarnSettings MakeSettings(const FToolOptions& Options, const FCacheDirectory& Directory,
                              bool bUseWorkerThread);

// Empty when the settings can make block files; otherwise why not (a file
// smaller than one block, or more blocks than a block file can count).
std::string CheckGeometry(const FPellarnSettings& Settings);

// Parses a key argument; prints the error and returns MalformedKey when it
// is not 40 hexadecimal characters.
EToolExit ParseKey(const std::string& Text, FSHAHash& Out);
}  // namespace PellarnTool
