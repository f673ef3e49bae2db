// The byte layout of the table file "tsl.meta", shared by its reader and its
// writer (TableCodec.cpp) and described for people in docs/table-file-format.md.
//
// The file is the file table streamed field by field: fixed-width integers,
// little-endian, no padding, lists as an int32 count followed by their
// elements, no header, checksum or end marker. The two version fields are the
// only self-description:
//
//   table      = Version:int32  Files:list<blockfile>  Entries:list<entry>  LastFileId:int32
//   blockfile  = Version:int32  FileId:int32  BlockSize:int32  NumBlocks:int32
//                FreeRanges:list<run>  UsedRanges:list<run>
//   run        = StartBlock:int32  NumBlocks:int32
//   entry      = Key:20 bytes  Ranges:list<filerun>  LastAccessTime:int64  TotalSize:uint32
//   filerun    = FileId:int32  StartBlock:int32  NumBlocks:int32
//
// An entry writes LastAccessTime before TotalSize, the reverse of their order
// in FDataReference. Directories written by other builds must keep loading:
// any change to this layout is a new format.
#pragma once

#include <bit>
#include <string>
#include <string_view>

#include "TableRecords.h"

namespace TableFileFormat
{
// Bump the version if this changes: a reader rejects any other value, so a
// new layout must never be read as the old one. Both start at 1.
inline constexpr int32 TableVersion = 1;
inline constexpr int32 BlockFileVersion = 1;

inline constexpr const char* TableFileName = "tsl.meta";
// The image is written here first and then put in place in one rename, so a
// process that stops mid-save leaves the previous table intact. The name must
// not end in ".data": the start-up scan treats those as block files.
inline constexpr const char* TemporaryFileName = "tsl.meta.tmp";
// The file a cache locks for as long as it owns the directory. It holds no
// bytes and is never deleted: a deleted lock file would let a second owner
// lock a new file of the same name while the first still holds the old one.
// Not ".data" either, so the start-up scan leaves it alone.
inline constexpr const char* DirectoryLockFileName = "tsl.lock";

// Block files are "tsl_" + FileId + ".data" beside the table file. Start-up
// deletes ".data" files the table does not know, which is why nothing else
// the cache writes may end in ".data".
inline constexpr std::string_view BlockFilePrefix = "tsl_";
inline constexpr std::string_view BlockFileExtension = "data";  // without the dot

inline std::string MakeBlockFileName(int32 FileId)
{
    std::string Name(BlockFilePrefix);
    Name += std::to_string(FileId);
    Name += '.';
    Name += BlockFileExtension;
    return Name;
}

// The FileId a block file of this name has, or 0 when the name is not one a
// block file gets: the prefix, 1 to 9 decimal digits of a positive number
// without leading zeros, the extension.
inline int32 ParseBlockFileName(std::string_view Name)
{
    const size_t Fixed = BlockFilePrefix.size() + 1 + BlockFileExtension.size();
    if (Name.size() <= Fixed || Name.substr(0, BlockFilePrefix.size()) != BlockFilePrefix ||
        Name.substr(Name.size() - BlockFileExtension.size()) != BlockFileExtension ||
        Name[Name.size() - BlockFileExtension.size() - 1] != '.')
    {
        return 0;
    }
    const std::string_view Digits = Name.substr(BlockFilePrefix.size(), Name.size() - Fixed);
    if (Digits.size() > 9 || Digits[0] == '0')
    {
        return 0;
    }
    int32 FileId = 0;
    for (const char C : Digits)
    {
        if (C < '0' || C > '9')
        {
            return 0;
        }
        FileId = FileId * 10 + (C - '0');
    }
    return FileId;
}

// Bytes of each record as stored. Every change here is a format change.
inline constexpr int64 CountBytes = 4;
inline constexpr int64 KeyBytes = 20;
inline constexpr int64 BlockRangeBytes = 8;
inline constexpr int64 FileBlockRangeBytes = 12;
// Version, FileId, BlockSize, NumBlocks and the counts of the two run lists.
inline constexpr int64 BlockFileFixedBytes = 24;
// Key, the count of Ranges, LastAccessTime and TotalSize.
inline constexpr int64 EntryFixedBytes = 36;
// Version, the counts of Files and Entries, LastFileId.
inline constexpr int64 TableFixedBytes = 16;

static_assert(std::endian::native == std::endian::little,
              "the image writer copies integers in machine order, which must be the file's");
static_assert(CountBytes == sizeof(int32));
static_assert(KeyBytes == sizeof(FSHAHash::Hash));
static_assert(BlockRangeBytes == sizeof(FBlockRange::StartBlock) + sizeof(FBlockRange::NumBlocks));
static_assert(FileBlockRangeBytes == sizeof(FFileBlockRange::FileId) +
                                         sizeof(FFileBlockRange::StartBlock) +
                                         sizeof(FFileBlockRange::NumBlocks));
static_assert(BlockFileFixedBytes == sizeof(FBlockFile::Version) + sizeof(FBlockFile::FileId) +
                                         sizeof(FBlockFile::BlockSize) +
                                         sizeof(FBlockFile::NumBlocks) + 2 * CountBytes);
static_assert(EntryFixedBytes == KeyBytes + CountBytes + sizeof(FDataReference::LastAccessTime) +
                                     sizeof(FDataReference::TotalSize));
static_assert(TableFixedBytes == sizeof(FTableContents::Version) + 2 * CountBytes +
                                     sizeof(FTableContents::LastFileId));

inline constexpr int64 GetBlockFileRecordBytes(int64 NumRuns)
{
    return BlockFileFixedBytes + BlockRangeBytes * NumRuns;
}

inline constexpr int64 GetEntryRecordBytes(int64 NumRanges)
{
    return EntryFixedBytes + FileBlockRangeBytes * NumRanges;
}

static_assert(TableFixedBytes + GetBlockFileRecordBytes(1) == 48, "one file with one run");
static_assert(GetEntryRecordBytes(2) == 60, "an entry with two ranges");
}  // namespace TableFileFormat
