// What the table-file fuzzer and its seed writer agree on: the cache
// directory the fuzzer rebuilds before every input, and the settings it
// starts the store with. Seeds are written against the same block files, so
// that valid seeds get past validation and reach start-up and the store.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "PellarnInternal.h"

namespace TableFileFuzzing
{
constexpr int32 BlockSize = 512;
constexpr int32 FileBlocks = 16;
constexpr int64 FileSize = int64(BlockSize) * FileBlocks;

// The block files on disk before every input: tsl_1.data and tsl_2.data at
// full length, tsl_3.data at a quarter, so that a table listing it at full
// length takes the lost-file path of start-up.
struct FDiskFile
{
    int32 FileId;
    int64 Bytes;
};
constexpr FDiskFile DiskFiles[] = {{1, FileSize}, {2, FileSize}, {3, FileSize / 4}};

inline FPellarnSettings MakeSettings()
{
    FPellarnSettings Settings;
    Settings.BlockSize = BlockSize;
    Settings.FileSize = FileSize;
    Settings.NumFiles = 3;
    Settings.bUseWorkerThread = false;
    return Settings;
}

// Leaves Directory holding exactly the block files of DiskFiles.
inline void ResetDirectory(const std::filesystem::path& Directory)
{
    std::error_code Ignored;
    for (const auto& Item : std::filesystem::directory_iterator(Directory, Ignored))
    {
        std::filesystem::remove_all(Item.path(), Ignored);
    }
    for (const FDiskFile& File : DiskFiles)
    {
        const std::filesystem::path Path =
            Directory / ("tsl_" + std::to_string(File.FileId) + ".data");
        FILE* Stream = std::fopen(Path.c_str(), "wb");
        if (Stream)
        {
            std::fclose(Stream);
        }
        std::filesystem::resize_file(Path, uintmax_t(File.Bytes), Ignored);
    }
}
}  // namespace TableFileFuzzing
