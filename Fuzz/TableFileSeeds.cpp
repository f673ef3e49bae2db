// Writes the seed corpus of the table-file fuzzer: valid tables of several
// shapes, each made by the store itself (writes, removals, saves) over block
// files laid out as the fuzzer lays them out, so that each seed passes
// validation there and leads start-up down a different road.
//
// Usage: TableFileSeeds <directory>   (created when missing)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Logging.h"
#include "TableFileFuzzing.h"
#include "TestStore.h"

namespace
{
class FNullSink final : public ILogSink
{
public:
    void Write(const char*, ELogVerbosity, const char*) override {}
};

using namespace TableFileFuzzing;

void Store(FFileTable& Table, uint32 Seed, size_t Size)
{
    const TArray<uint8> Bytes = MakeBytes(Size, Seed);
    (void)Table.WriteData(MakeKey(Seed), Bytes.data(), int64(Bytes.size()));
}

// A key that shares its first 16 bytes with every other key made here.
FSHAHash MakeCollidingKey(uint32 Seed)
{
    FSHAHash Key;
    std::memset(Key.Hash, 0xC3, 16);
    std::memcpy(Key.Hash + 16, &Seed, sizeof(Seed));
    return Key;
}

struct FShape
{
    const char* Name;
    void (*Build)(FFileTable& Table);
};

const FShape Shapes[] = {
    {"empty", [](FFileTable&) {}},
    {"one-free-file", [](FFileTable& Table) { Table.CreateBlockFile(FileSize, BlockSize); }},
    {"two-files-mixed-items",
     [](FFileTable& Table)
     {
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.RecomputeSizes();
         uint32 Seed = 1;
         for (const size_t Size : {100, 1000, 3000, 600, 5000, 512})
         {
             Store(Table, Seed++, Size);
         }
         Table.RemoveData(MakeKey(2));
         Store(Table, 20, 4000);  // spread over the holes: several ranges
     }},
    {"many-one-block-items",
     [](FFileTable& Table)
     {
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.RecomputeSizes();
         for (uint32 Seed = 1; Seed <= 24; ++Seed)
         {
             Store(Table, Seed, 300);
         }
         for (uint32 Seed = 1; Seed <= 24; Seed += 2)
         {
             Table.RemoveData(MakeKey(Seed));
         }
     }},
    {"a-listed-file-short-on-disk",
     [](FFileTable& Table)
     {
         for (int Index = 0; Index < 3; ++Index)
         {
             Table.CreateBlockFile(FileSize, BlockSize);
         }
         Table.RecomputeSizes();
         Store(Table, 1, 2000);
         Store(Table, 2, 7000);
     }},
    {"a-listed-file-missing-on-disk",
     [](FFileTable& Table)
     {
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.LastFileId = 4;
         Table.CreateBlockFile(FileSize, BlockSize);  // tsl_5.data, absent for the fuzzer
         Table.RecomputeSizes();
         Store(Table, 1, 1500);
         Table.SaveTable();
     }},
    {"colliding-key-prefixes",
     [](FFileTable& Table)
     {
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.RecomputeSizes();
         for (uint32 Seed = 1; Seed <= 30; ++Seed)
         {
             const TArray<uint8> Bytes = MakeBytes(100 + Seed * 7, Seed);
             (void)Table.WriteData(MakeCollidingKey(Seed), Bytes.data(), int64(Bytes.size()));
         }
         for (uint32 Seed = 3; Seed <= 30; Seed += 3)
         {
             Table.RemoveData(MakeCollidingKey(Seed));
         }
     }},
    {"later-file-numbers",
     [](FFileTable& Table)
     {
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.CreateBlockFile(FileSize, BlockSize);
         Table.RecomputeSizes();
         Store(Table, 1, 800);
         Store(Table, 2, 9000);
         Table.LastFileId = 7;
         Table.SaveTable();
     }},
};
// Tables written word by word. Most are heads that stop where a count still
// owes its elements: the fuzzer tries every input as the start of a huge
// sparse file too, so each of these asks gigabytes of zeroes to keep the
// promise.
struct FHead
{
    const char* Name;
    std::vector<int32> Words;  // little-endian int32 each
};

const FHead Heads[] = {
    {"head-block-file-count", {1, 0x7FFFFFFF}},
    {"head-run-count", {1, 1, 1, 1, BlockSize, FileBlocks, 0x7FFFFFFF}},
    {"head-entry-count", {1, 0, 0x7FFFFFFF}},
    {"head-range-count",
     {1, 1, 1, 1, BlockSize, FileBlocks, 1, 0, FileBlocks, 0, 1, 0x5A5A5A5A, 0x5A5A5A5A,
      0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x7FFFFFFF}},
    // Whole tables the store never writes: ranges of zero blocks after a
    // full one. The first item's empty range comes just after its last
    // byte, where a read still looks, and fails it; the second item holds
    // no bytes, so its read stops at its full first range and succeeds.
    {"empty-ranges-after-a-full-one",
     {1, 1,                                     // one block file
      1, 1, BlockSize, FileBlocks,              //   tsl_1.data
      1, 4, FileBlocks - 4,                     //   one free run
      2, 0, 2, 2, 2,                            //   two used runs
      2,                                        // two entries
      0x11111111, 0x11111111, 0x11111111, 0x11111111, 0x11111111,
      2, 1, 0, 2, 1, 0, 0,                      //   a full range, then an empty one
      0, 0, 2 * BlockSize,                      //   last access, size: both blocks
      0x22222222, 0x22222222, 0x22222222, 0x22222222, 0x22222222,
      2, 1, 2, 2, 1, 0, 0,
      0, 0, 0,                                  //   last access, no bytes
      1}},                                      // last file number
};
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    FNullSink Sink;
    FLogging::SetSink(&Sink);
    const std::filesystem::path Output = argv[1];
    std::filesystem::create_directories(Output);

    for (const FShape& Shape : Shapes)
    {
        FTestCache Cache;
        {
            TWriteScopeLock Issue(Cache.Object().Thread.IssueLock);
            Cache.Object().Settings = MakeSettings();
        }
        Shape.Build(Cache.Table());
        Cache.Table().SaveTable();
        std::filesystem::copy_file(Cache.Directory().StdPath() / "tsl.meta", Output / Shape.Name,
                                   std::filesystem::copy_options::overwrite_existing);
        std::printf("%s: %ju bytes\n", Shape.Name,
                    uintmax_t(std::filesystem::file_size(Output / Shape.Name)));
    }
    for (const FHead& Head : Heads)
    {
        std::ofstream Stream(Output / Head.Name, std::ios::binary | std::ios::trunc);
        for (const int32 Word : Head.Words)
        {
            const uint32 Bits = static_cast<uint32>(Word);
            const char Bytes[4] = {char(Bits), char(Bits >> 8), char(Bits >> 16), char(Bits >> 24)};
            Stream.write(Bytes, 4);
        }
        std::printf("%s: %zu bytes\n", Head.Name, Head.Words.size() * 4);
    }
    return 0;
}
