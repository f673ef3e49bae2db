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

#include <functional>

#include "Core/Archive.h"
#include "Core/String.h"

// A loading archive on a file that hands every byte it reads from the file
// to an observer, each byte once and in file order, as the bytes arrive (a
// checksum of the file taken in the same pass as its parse, say).
class CORE_API FObservedFileReader : public FArchive
{
public:
    using FObserver = std::function<void(const uint8* Data, int64 Num)>;

    // Reads what is left of the file through the same buffer, for the
    // observer alone: the file is then seen whole, read once, in bounded
    // memory. False, failing the archive, when a read fails; nothing can be
    // loaded afterwards.
    virtual bool ReadToEnd() = 0;

protected:
    FObservedFileReader() : FArchive(true) {}
};

class CORE_API IFileManager
{
public:
    static IFileManager& Get();

    // Null when the file cannot be opened or its size cannot be told; a
    // read that fails later fails the archive.
    TUniquePtr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = 0);
    // The same reader, handing what it reads to Observer.
    TUniquePtr<FObservedFileReader> CreateObservedFileReader(const FString& Filename,
                                                             FObservedFileReader::FObserver Observer);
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
