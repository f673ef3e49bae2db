// A small program that embeds the Pellarn cache: it stores an item, reads it
// back whole and as a byte range, and reports what it found.
//
//   app [CACHE_DIRECTORY]
//
// Without an argument the cache uses its default directory.
#include <cstdio>
#include <cstring>
#include <string>

#include "IPellarn.h"

int main(int ArgC, char** ArgV)
{
    TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();

    // Bind handlers before the first operation. They run while the cache
    // holds its lock: record what you need, never call back into the cache.
    int Evicted = 0;
    Cache->OnDataEvicted.Add([&Evicted](const FSHAHash&) { ++Evicted; });

    FPellarnSettings Settings;
    if (ArgC > 1)
    {
        Settings.Directory = ArgV[1];
    }
    Settings.FileSize = 4 << 20;  // one block file of 4 MiB
    Settings.BlockSize = 4096;
    Cache->Initialize(Settings);

    // A real caller uses the SHA-1 of the bytes as the key; this example
    // keeps to a fixed one so that it needs no hashing library.
    FSHAHash Key;
    Key.FromString("A9993E364706816ABA3E25717850C26C9CD0D89D");
    const std::string Text = "Stored by the example consumer of the Pellarn package.";
    TArray<uint8> Bytes(Text.begin(), Text.end());

    // WriteData copies the bytes and returns at once; the worker stores them.
    // Reads are queued behind the write, so this read sees it.
    (void)Cache->WriteData(Key, Bytes.data(), static_cast<int32>(Bytes.size()));
    const TArray<uint8> Whole = Cache->ReadData(Key).Consume();
    const TArray<uint8> Part = Cache->ReadData(Key, 10, 6).Consume();  // bytes 10..15

    const bool bWholeOk = Whole == Bytes;
    const bool bPartOk = Part.size() == 6 && std::memcmp(Part.data(), Bytes.data() + 10, 6) == 0;
    const TIoStatusOr<uint64> Size = Cache->GetSize(Key);

    std::printf(
        "stored %s: %llu bytes, read back %s, range %s; %lld of %lld bytes used, %d evicted\n",
        *Key.ToString(), Size.IsOk() ? static_cast<unsigned long long>(Size.ValueOrDie()) : 0ull,
        bWholeOk ? "intact" : "DIFFERENT", bPartOk ? "intact" : "DIFFERENT",
        static_cast<long long>(Cache->GetUsedSize()), static_cast<long long>(Cache->GetTotalSize()),
        Evicted);
    return bWholeOk && bPartOk && Size.IsOk() ? 0 : 1;
}
