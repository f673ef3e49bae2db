// Fuzzes start-up from a table file: the input is "tsl.meta" in a cache
// directory that holds the block files of TableFileFuzzing.h, and the store
// starts up from it the way a cache does.
//
// Whatever the bytes, start-up must not crash, hang or allocate beyond what
// the input justifies, and the store it leaves must be usable:
//  * its table validates, and 0 <= UsedSize <= TotalSize;
//  * saving it and loading that back is accepted and saves the same bytes;
//  * every stored item reads back whole (one whose read reaches a range of
//    zero blocks fails, as it must), and removing each one succeeds
//    (a block with two owners, or a run outside its file, would trip the
//    allocation's assertions or a read here);
//  * a new item can then be written and read back byte for byte.
// Every input is tried twice: as it is, and as the start of a sparse file
// of 8 GiB (the rest a hole, which costs no disk), so that every count the
// input's last bytes leave open is answered by gigabytes of zeroes. The
// second start-up must be as quick and as small as the first (the run's
// timeout and malloc limit hold both).
// A broken promise aborts with a message naming it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

#define FUZZ_EXPECT(Condition)                                        \
    do                                                                \
    {                                                                 \
        if (!(Condition))                                             \
        {                                                             \
            std::fprintf(stderr, "Broken promise: %s\n", #Condition); \
            std::abort();                                             \
        }                                                             \
    } while (0)

// One cache object for the whole run: building one per input would start
// and join a worker thread each time. Destroyed at exit, which removes its
// directory (fork mode starts many processes).
FNullSink Sink;

FTestCache& GetCache()
{
    static FTestCache Cache;
    static const bool bPrepared = []
    {
        FLogging::SetSink(&Sink);
        TWriteScopeLock Issue(Cache.Object().Thread.IssueLock);
        Cache.Object().Settings = TableFileFuzzing::MakeSettings();
        return true;
    }();
    (void)bPrepared;
    return Cache;
}

// The table as the cache object builds it, closing every handle.
void ResetTable(FFileTable& Table)
{
    Table.Entries.Empty();
    Table.Files.clear();
    Table.Version = 1;
    Table.TotalSize = -1;
    Table.UsedSize = -1;
    Table.LastFileId = 0;
}

void CheckStore(FFileTable& Table)
{
    FUZZ_EXPECT(Table.ValidateRanges());
    FUZZ_EXPECT(Table.UsedSize >= 0 && Table.UsedSize <= Table.TotalSize);

    Table.SaveTable();
    const TArray<uint8> Saved = Table.SaveBuffer;
    FUZZ_EXPECT(Table.LoadTable());
    Table.SaveTable();
    FUZZ_EXPECT(Table.SaveBuffer == Saved);

    TArray<FSHAHash> Keys;
    for (const auto& Element : Table.Entries)
    {
        if (Keys.size() == 32)
        {
            break;
        }
        Keys.push_back(Element.Key);
    }
    for (const FSHAHash& Key : Keys)
    {
        const FDataReference& DataRef = *Table.Find(Key);
        const uint32 Size = DataRef.TotalSize;
        // A range of zero blocks loads on purpose. A read walks the ranges
        // in order; at each it fails if the range is empty, else stops if
        // its bytes are already complete. So an empty range up to the one
        // just after the last byte fails the read, and one further on is
        // never looked at (an item of no bytes stops at a full first range).
        bool bMeetsEmptyRange = false;
        int64 Remaining = Size;
        for (const FFileBlockRange& Range : DataRef.Ranges)
        {
            if (Range.NumBlocks == 0)
            {
                bMeetsEmptyRange = true;
                break;
            }
            if (Remaining == 0)
            {
                break;
            }
            const FBlockFile* File = Table.GetFileForId(Range.FileId);
            FUZZ_EXPECT(File != nullptr);
            Remaining -= std::min(Remaining, int64(Range.NumBlocks) * int64(File->BlockSize));
        }
        TIoStatusOr<TArray<uint8>> Read = Table.ReadData(Key, 0, 0);
        FUZZ_EXPECT(bMeetsEmptyRange ? !Read.IsOk()
                                     : (Read.IsOk() && Read.ValueOrDie().size() == Size));
        FUZZ_EXPECT(Table.RemoveData(Key));
    }
    FUZZ_EXPECT(Table.ValidateRanges());

    FSHAHash NewKey;
    std::memset(NewKey.Hash, 0xEE, sizeof(NewKey.Hash));
    TArray<uint8> Bytes(3000);
    for (size_t Index = 0; Index < Bytes.size(); ++Index)
    {
        Bytes[Index] = uint8(Index * 7 + 1);
    }
    if (Table.WriteData(NewKey, Bytes.data(), int64(Bytes.size())).IsOk())
    {
        TIoStatusOr<TArray<uint8>> Read = Table.ReadData(NewKey, 0, 0);
        FUZZ_EXPECT(Read.IsOk() && Read.ValueOrDie() == Bytes);
    }
    FUZZ_EXPECT(Table.ValidateRanges());
    FUZZ_EXPECT(Table.UsedSize >= 0 && Table.UsedSize <= Table.TotalSize);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FTestCache& Cache = GetCache();
    FFileTable& Table = Cache.Table();

    const std::filesystem::path TablePath = Cache.Directory().StdPath() / "tsl.meta";
    for (const bool bHugeSparse : {false, true})
    {
        ResetTable(Table);
        TableFileFuzzing::ResetDirectory(Cache.Directory().StdPath());
        FILE* Stream = std::fopen(TablePath.c_str(), "wb");
        FUZZ_EXPECT(Stream != nullptr);
        FUZZ_EXPECT(Size == 0 || std::fwrite(Data, 1, Size, Stream) == Size);
        std::fclose(Stream);
        if (bHugeSparse)
        {
            std::filesystem::resize_file(TablePath, uintmax_t(8) << 30);
        }

        FPellarnSettings Settings;
        {
            TReadScopeLock Issue(Cache.Object().Thread.IssueLock);
            Settings = Cache.Object().Settings;
        }
        Table.Initialize(Settings);
        CheckStore(Table);
    }
    return 0;
}
