// Fuzzes the public operations of the cache against a model of what it must
// hold.
//
// The input's first byte picks the memory-cache budget; every following
// byte, with one or two argument bytes, is one operation on a small store
// (two block files of 32 blocks of 512 bytes): write, read (whole, a range,
// or a range outside the item), remove, contains, compact, release and
// reopen, fragmentation. Operations run on the calling thread
// (bUseWorkerThread false), so the model can be exact:
//  * a key always stands for the same bytes (as a content digest would), so
//    any non-empty read must give exactly those bytes;
//  * the disk store holds a key exactly when the model says: written with a
//    size that fits the store, not removed since, and not named by
//    OnDataEvicted since; GetSize and Contains must agree with that;
//  * eviction happens only when a write does not fit into the free blocks,
//    and names only keys that are stored;
//  * the used bytes are the whole blocks of the stored items;
//  * a key the disk store does not hold may still be served by the memory
//    cache, but only if it was written since the cache was opened, and then
//    with its exact bytes; a key never written is never served.
// Any disagreement aborts with a message naming the operation.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "Core/Logging.h"
#include "PellarnInternal.h"

namespace
{
constexpr uint64 BlockSize = 512;
constexpr int64 FileSize = 16 * 1024;
constexpr uint64 NumFiles = 2;
constexpr int64 StoreBytes = FileSize * int64(NumFiles);
constexpr uint32 NumSeeds = 32;

// Sizes on and around block boundaries, one whole file, one spanning both
// files and one larger than the whole store.
constexpr uint32 Sizes[] = {0,    1,    511,  512,  513,   1000,  1024,  1536,
                            2000, 4097, 5000, 8192, 12000, 16384, 20000, 40000};

uint32 SizeOf(uint32 Seed)
{
    return Sizes[Seed % 16];
}

FSHAHash KeyOf(uint32 Seed)
{
    FSHAHash Key;
    for (int Index = 0; Index < 20; ++Index)
    {
        Key.Hash[Index] = uint8(Seed * 131 + uint32(Index) * 7 + 3);
    }
    return Key;
}

TArray<uint8> BytesOf(uint32 Seed)
{
    TArray<uint8> Bytes(SizeOf(Seed));
    uint32 State = Seed * 2654435761u + 1;
    for (uint8& Byte : Bytes)
    {
        State = State * 1103515245u + 12345u;
        Byte = uint8(State >> 16);
    }
    return Bytes;
}

int64 BlockBytes(uint32 Size)
{
    return int64((Size + BlockSize - 1) / BlockSize * BlockSize);
}

class FNullSink final : public ILogSink
{
public:
    void Write(const char*, ELogVerbosity, const char*) override {}
};

[[noreturn]] void Fail(const char* What, uint32 Seed, int32 Step)
{
    std::fprintf(stderr, "OperationsFuzzer: %s (seed %u, operation %d)\n", What, Seed, Step);
    std::abort();
}

class FModelRun
{
public:
    FModelRun(int64 InMemCacheMaxSize) : MemCacheMaxSize(InMemCacheMaxSize)
    {
        std::string Template =
            (std::filesystem::temp_directory_path() / "pellarn-fuzz-XXXXXX").string();
        if (!mkdtemp(Template.data()))
        {
            std::abort();
        }
        Directory = Template;
        Open();
    }

    ~FModelRun()
    {
        Cache.reset();
        std::error_code Ignored;
        std::filesystem::remove_all(Directory, Ignored);
    }

    void Step(uint8 Op, uint8 A, uint8 B, int32 Index)
    {
        StepIndex = Index;
        const uint32 Seed = A % NumSeeds;
        switch (Op % 8)
        {
            case 0:
            case 1:
                Write(Seed);
                break;
            case 2:
                Read(Seed, B);
                break;
            case 3:
                Remove(Seed);
                break;
            case 4:
                if (Cache->Contains(KeyOf(Seed)) && !OnDisk.count(Seed) && !Written.count(Seed))
                {
                    Fail("Contains is true for a key never written", Seed, StepIndex);
                }
                break;
            case 5:
                Cache->Compact();
                break;
            case 6:
                Cache.reset();
                Open();
                break;
            case 7:
            {
                const double Fragmentation = Cache->GetFragmentation();
                if (OnDisk.empty() != std::isnan(Fragmentation) ||
                    (!OnDisk.empty() && Fragmentation < 1.0))
                {
                    Fail("fragmentation figure does not fit the stored items", Seed, StepIndex);
                }
                break;
            }
        }
        CheckAgainstModel();
    }

private:
    void Open()
    {
        Cache = MakeShared<FPellarn>();
        Cache->OnDataEvicted.Add(
            [this](const FSHAHash& Key)
            {
                for (uint32 Seed = 0; Seed < NumSeeds; ++Seed)
                {
                    if (KeyOf(Seed) == Key)
                    {
                        if (OnDisk.erase(Seed) == 0)
                        {
                            Fail("eviction named a key that was not stored", Seed, StepIndex);
                        }
                        ++EvictionsThisStep;
                        return;
                    }
                }
                Fail("eviction named a key that was never written", 0, StepIndex);
            });
        FPellarnSettings Settings;
        Settings.BlockSize = BlockSize;
        Settings.FileSize = FileSize;
        Settings.NumFiles = NumFiles;
        Settings.Directory = FString(Directory);
        Settings.bUseWorkerThread = false;
        Settings.MemCacheMaxSize = MemCacheMaxSize;
        Cache->Initialize(Settings);
        // A fresh memory cache: only writes from now on can be served from it.
        Written.clear();
        if (Cache->GetTotalSize() != StoreBytes)
        {
            Fail("start-up did not bring up the whole store", 0, StepIndex);
        }
    }

    void Write(uint32 Seed)
    {
        const TArray<uint8> Bytes = BytesOf(Seed);
        const int64 FreeBefore = Cache->GetTotalSize() - Cache->GetUsedSize();
        EvictionsThisStep = 0;
        if (!Cache->WriteData(KeyOf(Seed), Bytes.data(), int32(Bytes.size())).IsOk())
        {
            Fail("WriteData reported a failure", Seed, StepIndex);
        }
        if (OnDisk.count(Seed))
        {
            // Already stored: nothing may have changed.
            if (EvictionsThisStep != 0)
            {
                Fail("writing a stored key evicted something", Seed, StepIndex);
            }
            return;
        }
        Written.insert(Seed);
        if (EvictionsThisStep != 0 && FreeBefore >= int64(Bytes.size()))
        {
            Fail("a write that fitted into the free blocks evicted items", Seed, StepIndex);
        }
        if (!Bytes.empty() && int64(Bytes.size()) <= StoreBytes)
        {
            OnDisk.insert(Seed);
        }
    }

    void Read(uint32 Seed, uint8 Shape)
    {
        const uint32 Size = SizeOf(Seed);
        int64 Offset = 0;
        int64 Length = 0;
        switch (Shape % 4)
        {
            case 0:
                break;
            case 1:
                Offset = Size ? int64(Shape) * 37 % Size : 0;
                Length = Size ? 1 + int64(Shape) * 53 % (Size - Offset) : 0;
                break;
            case 2:
                Offset = int64(Size) + Shape % 3;  // at or past the end
                break;
            case 3:
                Offset = int64(Shape) % (int64(Size) + 1);
                Length = int64(Size) - Offset + 1 + Shape % 5;  // runs past the end
                break;
        }
        const TArray<uint8> Got = Cache->ReadData(KeyOf(Seed), Offset, Length).Consume();
        const bool bInside = Offset >= 0 && Offset < int64(Size) && Offset + Length <= int64(Size);
        if (Got.empty())
        {
            if (OnDisk.count(Seed) && bInside)
            {
                Fail("a stored key read back nothing", Seed, StepIndex);
            }
            return;
        }
        if (!bInside)
        {
            Fail("a read outside the item returned bytes", Seed, StepIndex);
        }
        if (!OnDisk.count(Seed) && !Written.count(Seed))
        {
            Fail("a key never written was served", Seed, StepIndex);
        }
        const TArray<uint8> All = BytesOf(Seed);
        const int64 Count = Length > 0 ? Length : int64(Size) - Offset;
        if (int64(Got.size()) != Count ||
            std::memcmp(Got.data(), All.data() + Offset, size_t(Count)) != 0)
        {
            Fail("a read returned wrong bytes", Seed, StepIndex);
        }
    }

    void Remove(uint32 Seed)
    {
        Cache->RemoveData(KeyOf(Seed));
        OnDisk.erase(Seed);
    }

    void CheckAgainstModel()
    {
        int64 Used = 0;
        for (uint32 Seed = 0; Seed < NumSeeds; ++Seed)
        {
            const TIoStatusOr<uint64> Size = Cache->GetSize(KeyOf(Seed));
            const bool bExpected = OnDisk.count(Seed) != 0;
            if (Size.IsOk() != bExpected)
            {
                Fail(bExpected ? "a stored key is absent" : "an absent key is reported stored",
                     Seed, StepIndex);
            }
            if (bExpected)
            {
                if (Size.ValueOrDie() != SizeOf(Seed))
                {
                    Fail("GetSize gives the wrong size", Seed, StepIndex);
                }
                if (!Cache->Contains(KeyOf(Seed)))
                {
                    Fail("Contains is false for a stored key", Seed, StepIndex);
                }
                Used += BlockBytes(SizeOf(Seed));
            }
        }
        if (Cache->GetUsedSize() != Used || Cache->GetTotalSize() != StoreBytes)
        {
            Fail("the byte counters disagree with the stored items", 0, StepIndex);
        }
    }

    int64 MemCacheMaxSize;
    std::string Directory;
    TSharedPtr<FPellarn> Cache;
    std::set<uint32> OnDisk;   // what the disk store must hold
    std::set<uint32> Written;  // written since the last open: the memory cache may serve these
    int32 StepIndex = 0;
    int32 EvictionsThisStep = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static FNullSink Sink;
    FLogging::SetSink(&Sink);
    if (Size < 1)
    {
        return 0;
    }
    constexpr int64 Budgets[] = {0, 600, 8 * 1024, 64 * 1024};
    FModelRun Run(Budgets[Data[0] % 4]);
    int32 Index = 0;
    // At most 64 operations per input keeps one run to milliseconds.
    for (size_t Position = 1; Position + 2 < Size && Index < 64; Position += 3, ++Index)
    {
        Run.Step(Data[Position], Data[Position + 1], Data[Position + 2], Index);
    }
    return 0;
}
