// Helpers for the tests of storing, eviction and compaction: building a
// small store, checking its block lists, and comparing what "tsl.meta" on
// disk says with the table in memory and with the files in the directory.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "Core/Archive.h"
#include "Core/DateTime.h"
#include "TestStore.h"

// Creates NumFiles block files and brings the byte counters up to date.
inline void AddBlockFiles(FFileTable& Table, int32 NumFiles, int32 NumBlocks, int32 BlockSize)
{
    for (int32 Index = 0; Index < NumFiles; ++Index)
    {
        Table.CreateBlockFile(int64(NumBlocks) * BlockSize, BlockSize);
    }
    Table.RecomputeSizes();
}

inline int32 CountBlocks(const FRunList& Runs)
{
    int32 Blocks = 0;
    for (const FBlockRange& Run : Runs)
    {
        Blocks += Run.NumBlocks;
    }
    return Blocks;
}

// Every block of every file is free and no run is recorded as used.
inline bool IsEveryBlockFree(const FFileTable& Table)
{
    for (const FBlockFile& File : Table.Files)
    {
        if (!File.UsedRanges.empty() || CountBlocks(File.FreeRanges) != File.NumBlocks)
        {
            return false;
        }
    }
    return true;
}

// Drops every block file's handles. Handles opened while a fault layer is
// installed refer to it, so they must go before it does.
inline void CloseHandles(FFileTable& Table)
{
    for (FBlockFile& File : Table.Files)
    {
        File.WriteHandle.Reset();
        File.MappedHandle.Reset();
    }
}

// A clock the test moves by hand: Seconds after 2030-01-01 00:00:00 UTC.
class FManualClock
{
public:
    FManualClock()
        : Scoped([this] { return FDateTime(BaseTicks + Seconds * FTimespan::TicksPerSecond); })
    {
    }
    int64 UnixNow() const { return BaseUnix + Seconds; }

    int64 Seconds = 0;

private:
    static constexpr int64 BaseUnix = 1893456000;  // 2030-01-01
    const int64 BaseTicks = FDateTime(2030, 1, 1).GetTicks();
    FScopedClock Scoped;
};

inline std::string PathOf(const FString& Directory, std::string_view Name)
{
    return (Directory / Name).ToStd();
}

inline bool ReadWholeFile(const std::string& Path, TArray<uint8>& Bytes)
{
    std::ifstream Stream(Path, std::ios::binary);
    if (!Stream)
    {
        return false;
    }
    Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
    return true;
}

// "tsl.meta" of Directory parsed into a table of its own (no validation, no
// handles opened). Null when the file is absent or does not parse.
inline TUniquePtr<FFileTable> ReadTableOnDisk(const FString& Directory)
{
    TArray<uint8> Bytes;
    if (!ReadWholeFile(PathOf(Directory, "tsl.meta"), Bytes))
    {
        return nullptr;
    }
    TUniquePtr<FFileTable> Table = MakeUnique<FFileTable>(nullptr);
    FMemoryReader Reader(Bytes);
    Reader << *Table;
    if (Reader.IsError())
    {
        return nullptr;
    }
    return Table;
}

// FileIds of the "tsl_<N>.data" files in Directory.
inline std::set<int32> DataFilesPresent(const FString& Directory)
{
    std::set<int32> Ids;
    for (const auto& Entry : std::filesystem::directory_iterator(Directory.ToStd()))
    {
        const std::string Name = Entry.path().filename().string();
        int32 Id = 0;
        char Tail[8] = {};
        if (std::sscanf(Name.c_str(), "tsl_%d.%7s", &Id, Tail) == 2 && std::string(Tail) == "data")
        {
            Ids.insert(Id);
        }
    }
    return Ids;
}

inline std::set<int32> ListedFileIds(const FFileTable& Table)
{
    std::set<int32> Ids;
    for (const FBlockFile& File : Table.Files)
    {
        Ids.insert(File.FileId);
    }
    return Ids;
}

inline std::string Describe(const std::set<int32>& Ids)
{
    std::ostringstream Out;
    Out << "{";
    for (const int32 Id : Ids)
    {
        Out << " " << Id;
    }
    Out << " }";
    return Out.str();
}

// Empty when Parsed (a table read from Directory's "tsl.meta") describes the
// directory: it lists exactly the block files present (with bAllowStrays,
// files it does not list may be present too: start-up deletes them), each
// file on disk is as long as its record says, and every range of every entry
// lies inside a listed file. Otherwise the first disagreement.
inline std::string DescribeDiskMismatch(const FFileTable& Parsed, const FString& Directory,
                                        bool bAllowStrays = false)
{
    const std::set<int32> Listed = ListedFileIds(Parsed);
    const std::set<int32> Present = DataFilesPresent(Directory);
    const bool bListedPresent =
        std::includes(Present.begin(), Present.end(), Listed.begin(), Listed.end());
    if (!bListedPresent || (!bAllowStrays && Listed != Present))
    {
        return "tsl.meta lists files " + Describe(Listed) + ", the directory holds " +
               Describe(Present);
    }
    for (const FBlockFile& File : Parsed.Files)
    {
        const std::string Path = PathOf(Directory, "tsl_" + std::to_string(File.FileId) + ".data");
        if (int64(std::filesystem::file_size(Path)) < File.GetFileBytes())
        {
            return "tsl_" + std::to_string(File.FileId) + ".data is shorter than its record";
        }
    }
    for (const auto& Element : Parsed.Entries)
    {
        for (const FFileBlockRange& Range : Element.Value.Ranges)
        {
            const FBlockFile* File = nullptr;
            for (const FBlockFile& Candidate : Parsed.Files)
            {
                if (Candidate.FileId == Range.FileId)
                {
                    File = &Candidate;
                }
            }
            if (File == nullptr || Range.StartBlock < 0 ||
                int64(Range.StartBlock) + Range.NumBlocks > File->NumBlocks)
            {
                return "entry " + std::string(*Element.Key.ToString()) +
                       " has a range outside the listed files";
            }
        }
    }
    return {};
}

inline std::string DescribeDiskMismatch(const FString& Directory)
{
    const TUniquePtr<FFileTable> Parsed = ReadTableOnDisk(Directory);
    if (!Parsed)
    {
        return "no readable tsl.meta";
    }
    return DescribeDiskMismatch(*Parsed, Directory);
}

// Empty when the two tables hold the same files (ids, sizes, run lists in
// order), the same entries in the same iteration order, and the same
// LastFileId; otherwise the first difference.
inline std::string DescribeTableDifference(const FFileTable& A, const FFileTable& B)
{
    if (A.Files.size() != B.Files.size())
    {
        return "file count " + std::to_string(A.Files.size()) + " vs " +
               std::to_string(B.Files.size());
    }
    for (size_t Index = 0; Index < A.Files.size(); ++Index)
    {
        const FBlockFile& FA = A.Files[Index];
        const FBlockFile& FB = B.Files[Index];
        if (FA.FileId != FB.FileId || FA.BlockSize != FB.BlockSize ||
            FA.NumBlocks != FB.NumBlocks || FA.FreeRanges != FB.FreeRanges ||
            FA.UsedRanges != FB.UsedRanges)
        {
            return "block file " + std::to_string(FA.FileId) + " differs";
        }
    }
    if (A.Entries.Num() != B.Entries.Num())
    {
        return "entry count " + std::to_string(A.Entries.Num()) + " vs " +
               std::to_string(B.Entries.Num());
    }
    auto ItB = B.Entries.begin();
    int32 Index = 0;
    for (auto ItA = A.Entries.begin(); ItA != A.Entries.end(); ++ItA, ++ItB, ++Index)
    {
        const auto& EA = *ItA;
        const auto& EB = *ItB;
        if (EA.Key != EB.Key || EA.Value.Ranges != EB.Value.Ranges ||
            EA.Value.TotalSize != EB.Value.TotalSize ||
            EA.Value.LoadAccessTime() != EB.Value.LoadAccessTime())
        {
            return "entry " + std::to_string(Index) + " differs";
        }
    }
    if (A.LastFileId != B.LastFileId)
    {
        return "LastFileId " + std::to_string(A.LastFileId) + " vs " + std::to_string(B.LastFileId);
    }
    return {};
}

// Empty when "tsl.meta" describes exactly the table in memory.
inline std::string DescribeSavedDifference(const FFileTable& Memory, const FString& Directory)
{
    const TUniquePtr<FFileTable> Parsed = ReadTableOnDisk(Directory);
    if (!Parsed)
    {
        return "no readable tsl.meta";
    }
    return DescribeTableDifference(Memory, *Parsed);
}
