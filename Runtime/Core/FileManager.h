// IFileManager: archives on files, and directory housekeeping, on top of the
// platform file in use (so test layers see every call).
//
// A reader reads the file through a buffer of fixed size as it is streamed
// (its size is taken when it opens, and a read past that size fails the
// archive, as does a failed read of the file); a writer
// collects everything in memory and writes it with one call when it is
// closed or destroyed, starting the file empty. Thread-safe. A call that
// fails leaves the platform file's error of the failed step behind
// (GetLastFileError).
#pragma once

#include "Core/Archive.h"
#include "Core/String.h"

class CORE_API IFileManager
{
public:
    static IFileManager& Get();

    // Null when the file cannot be opened or its size cannot be told; a
    // read that fails later fails the archive.
    TUniquePtr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = 0);
    // Null when the file cannot be created.
    TUniquePtr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = 0);
    // True when the file was deleted, or, without bRequireExists, when the
    // platform reported that no such file exists; false on any other failure.
    bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false,
                bool bQuiet = false);
    bool Move(const FString& To, const FString& From);
    bool DirectoryExists(const FString& Directory);
    bool MakeDirectory(const FString& Directory, bool bTree = false);
    int64 FileSize(const FString& Filename);
};
