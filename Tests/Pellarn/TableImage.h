// A second, independent writer of table-file images, for the tests of the
// table file and of start-up: a plain model of the table written out field by
// field, byte by byte. Tests build the disk state they need from it, and
// compare what the module saves against it, so the format is checked against
// another implementation rather than against itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestStore.h"

struct FImageRun
{
    int32 StartBlock = 0;
    int32 NumBlocks = 0;
};

struct FImageFileRun
{
    int32 FileId = 0;
    int32 StartBlock = 0;
    int32 NumBlocks = 0;
};

struct FImageFile
{
    int32 Version = 1;
    int32 FileId = 0;
    int32 BlockSize = 0;
    int32 NumBlocks = 0;
    std::vector<FImageRun> Free;
    std::vector<FImageRun> Used;
};

struct FImageEntry
{
    FSHAHash Key;
    std::vector<FImageFileRun> Ranges;
    int64 LastAccessTime = 0;
    uint32 TotalSize = 0;
};

struct FTableImage
{
    int32 Version = 1;
    std::vector<FImageFile> Files;
    std::vector<FImageEntry> Entries;
    int32 LastFileId = 0;

    TArray<uint8> Encode() const
    {
        TArray<uint8> Bytes;
        auto Put = [&Bytes](uint64 Value, int Width)
        {
            for (int Index = 0; Index < Width; ++Index)
            {
                Bytes.push_back(static_cast<uint8>(Value >> (8 * Index)));
            }
        };
        auto Put32 = [&Put](int64 Value) { Put(static_cast<uint64>(Value), 4); };
        Put32(Version);
        Put32(static_cast<int64>(Files.size()));
        for (const FImageFile& File : Files)
        {
            Put32(File.Version);
            Put32(File.FileId);
            Put32(File.BlockSize);
            Put32(File.NumBlocks);
            for (const std::vector<FImageRun>* Runs : {&File.Free, &File.Used})
            {
                Put32(static_cast<int64>(Runs->size()));
                for (const FImageRun& Run : *Runs)
                {
                    Put32(Run.StartBlock);
                    Put32(Run.NumBlocks);
                }
            }
        }
        Put32(static_cast<int64>(Entries.size()));
        for (const FImageEntry& Entry : Entries)
        {
            Bytes.insert(Bytes.end(), Entry.Key.Hash, Entry.Key.Hash + 20);
            Put32(static_cast<int64>(Entry.Ranges.size()));
            for (const FImageFileRun& Range : Entry.Ranges)
            {
                Put32(Range.FileId);
                Put32(Range.StartBlock);
                Put32(Range.NumBlocks);
            }
            Put(static_cast<uint64>(Entry.LastAccessTime), 8);
            Put(Entry.TotalSize, 4);
        }
        Put32(LastFileId);
        return Bytes;
    }
};

inline TArray<uint8> ReadFileBytes(const FString& Path)
{
    std::ifstream Stream(*Path, std::ios::binary);
    return TArray<uint8>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const FString& Path, const TArray<uint8>& Bytes)
{
    std::ofstream Stream(*Path, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char*>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));
}

inline bool FileExistsOnDisk(const FString& Path)
{
    return std::filesystem::exists(Path.ToStd());
}

// A file of Size bytes that takes no disk space until written.
inline void MakeSparseFile(const FString& Path, int64 Size)
{
    {
        std::ofstream Stream(*Path, std::ios::binary | std::ios::trunc);
    }
    std::filesystem::resize_file(Path.ToStd(), static_cast<uintmax_t>(Size));
}

// Puts each block file the image lists into Directory at its full length.
inline void MakeBlockFiles(const FString& Directory, const FTableImage& Image)
{
    for (const FImageFile& File : Image.Files)
    {
        MakeSparseFile(Directory / FString::Printf("tsl_%d.data", File.FileId).View(),
                       int64(File.NumBlocks) * File.BlockSize);
    }
}

// The names of the files in Directory, sorted.
inline std::vector<std::string> ListDirectory(const FString& Directory)
{
    std::vector<std::string> Names;
    for (const auto& Item : std::filesystem::directory_iterator(Directory.ToStd()))
    {
        Names.push_back(Item.path().filename().string());
    }
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Expects Table to hold exactly what Image describes, in the same order.
inline void ExpectTableEquals(const FFileTable& Table, const FTableImage& Image)
{
    EXPECT_EQ(Table.Version, Image.Version);
    EXPECT_EQ(Table.LastFileId, Image.LastFileId);
    ASSERT_EQ(Table.Files.size(), Image.Files.size());
    for (size_t Index = 0; Index < Image.Files.size(); ++Index)
    {
        const FBlockFile& File = Table.Files[Index];
        const FImageFile& Expected = Image.Files[Index];
        SCOPED_TRACE(testing::Message() << "block file " << Expected.FileId);
        EXPECT_EQ(File.FileId, Expected.FileId);
        EXPECT_EQ(File.BlockSize, Expected.BlockSize);
        EXPECT_EQ(File.NumBlocks, Expected.NumBlocks);
        ASSERT_EQ(File.FreeRanges.size(), Expected.Free.size());
        for (size_t Run = 0; Run < Expected.Free.size(); ++Run)
        {
            EXPECT_EQ(File.FreeRanges[Run],
                      (FBlockRange{Expected.Free[Run].StartBlock, Expected.Free[Run].NumBlocks}));
        }
        ASSERT_EQ(File.UsedRanges.size(), Expected.Used.size());
        for (size_t Run = 0; Run < Expected.Used.size(); ++Run)
        {
            EXPECT_EQ(File.UsedRanges[Run],
                      (FBlockRange{Expected.Used[Run].StartBlock, Expected.Used[Run].NumBlocks}));
        }
    }
    ASSERT_EQ(Table.Entries.Num(), static_cast<int32>(Image.Entries.size()));
    int32 Index = 0;
    for (auto It = Table.Entries.begin(); It != Table.Entries.end(); ++It, ++Index)
    {
        const auto& Element = *It;
        const FImageEntry& Expected = Image.Entries[static_cast<size_t>(Index)];
        SCOPED_TRACE(testing::Message() << "entry " << Index);
        EXPECT_EQ(Element.Key, Expected.Key);
        EXPECT_EQ(Element.Value.TotalSize, Expected.TotalSize);
        EXPECT_EQ(Element.Value.LastAccessTime, Expected.LastAccessTime);
        ASSERT_EQ(Element.Value.Ranges.size(), Expected.Ranges.size());
        for (size_t Range = 0; Range < Expected.Ranges.size(); ++Range)
        {
            const FImageFileRun& Run = Expected.Ranges[Range];
            EXPECT_EQ(Element.Value.Ranges[Range],
                      (FFileBlockRange{Run.FileId, Run.StartBlock, Run.NumBlocks}));
        }
    }
}

// Replaces everything Table holds with what Image describes (no file on disk
// is touched), so a test can save a chosen state.
inline void FillTable(FFileTable& Table, const FTableImage& Image)
{
    Table.Files.clear();
    Table.Entries.Empty();
    for (const FImageFile& File : Image.Files)
    {
        FBlockFile Record;
        Record.Version = File.Version;
        Record.FileId = File.FileId;
        Record.BlockSize = File.BlockSize;
        Record.NumBlocks = File.NumBlocks;
        for (const FImageRun& Run : File.Free)
        {
            Record.FreeRanges.push_back(FBlockRange{Run.StartBlock, Run.NumBlocks});
        }
        for (const FImageRun& Run : File.Used)
        {
            Record.UsedRanges.push_back(FBlockRange{Run.StartBlock, Run.NumBlocks});
        }
        Table.Files.push_back(std::move(Record));
    }
    for (const FImageEntry& Entry : Image.Entries)
    {
        FDataReference DataRef;
        for (const FImageFileRun& Range : Entry.Ranges)
        {
            DataRef.Ranges.push_back(
                FFileBlockRange{Range.FileId, Range.StartBlock, Range.NumBlocks});
        }
        DataRef.TotalSize = Entry.TotalSize;
        DataRef.LastAccessTime = Entry.LastAccessTime;
        Table.Entries.Add(Entry.Key, std::move(DataRef));
    }
    Table.Version = Image.Version;
    Table.LastFileId = Image.LastFileId;
}
