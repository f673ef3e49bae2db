#include "Core/FileManager.h"

#include "Core/PlatformFile.h"

#include <cstring>

namespace
{
// The whole file is read with one call when the reader opens, so loading a
// table costs one system call however many fields it has.
class FFileReaderArchive final : public FArchive
{
public:
    explicit FFileReaderArchive(TArray<uint8> InBytes)
        : FArchive(true), Bytes(std::move(InBytes)), Reader(Bytes)
    {
    }
    void Serialize(void* Dest, int64 Num) override
    {
        // The user may have marked this archive failed (a bad version or
        // count); the inner reader does not know, so zero-fill here.
        if (IsError())
        {
            if (Num > 0)
            {
                std::memset(Dest, 0, static_cast<size_t>(Num));
            }
            return;
        }
        Reader.Serialize(Dest, Num);
        if (Reader.IsError())
        {
            SetError();
        }
    }
    int64 Tell() override { return Reader.Tell(); }
    int64 TotalSize() override { return Reader.TotalSize(); }

private:
    TArray<uint8> Bytes;
    FMemoryReader Reader;
};

// Everything is collected in memory and written with one call on Close, so a
// save is one write however many fields it has.
class FFileWriterArchive final : public FArchive
{
public:
    explicit FFileWriterArchive(TUniquePtr<IFileHandle> InHandle)
        : FArchive(false), Handle(std::move(InHandle)), Writer(Bytes)
    {
    }
    ~FFileWriterArchive() override { Close(); }

    void Serialize(void* Source, int64 Num) override { Writer.Serialize(Source, Num); }
    int64 Tell() override { return Writer.Tell(); }
    int64 TotalSize() override { return Writer.TotalSize(); }
    bool Close() override
    {
        if (Handle)
        {
            if (!Bytes.empty() && !Handle->Write(Bytes.data(), static_cast<int64>(Bytes.size())))
            {
                SetError();
            }
            Handle.reset();
        }
        return !IsError();
    }

private:
    TUniquePtr<IFileHandle> Handle;
    TArray<uint8> Bytes;
    FMemoryWriter Writer;
};
}  // namespace

IFileManager& IFileManager::Get()
{
    static IFileManager Instance;
    return Instance;
}

TUniquePtr<FArchive> IFileManager::CreateFileReader(const FString& Filename, uint32)
{
    IPlatformFile& Platform = IPlatformFile::GetPlatformPhysical();
    TUniquePtr<IFileHandle> Handle = Platform.OpenRead(Filename);
    if (!Handle)
    {
        return nullptr;
    }
    const int64 Size = Handle->Size();
    if (Size < 0)
    {
        return nullptr;
    }
    TArray<uint8> Bytes(static_cast<size_t>(Size));
    if (Size > 0 && !Handle->Read(Bytes.data(), Size))
    {
        return nullptr;
    }
    return MakeUnique<FFileReaderArchive>(std::move(Bytes));
}

TUniquePtr<FArchive> IFileManager::CreateFileWriter(const FString& Filename, uint32)
{
    TUniquePtr<IFileHandle> Handle = IPlatformFile::GetPlatformPhysical().OpenWrite(Filename);
    if (!Handle)
    {
        return nullptr;
    }
    return MakeUnique<FFileWriterArchive>(std::move(Handle));
}

bool IFileManager::Delete(const FString& Filename, bool bRequireExists, bool, bool)
{
    // Only "no such file" proves the file absent: a failed existence check
    // (a directory that cannot be searched, say) must not pass for one.
    if (IPlatformFile::GetPlatformPhysical().DeleteFile(Filename))
    {
        return true;
    }
    return !bRequireExists && IsNoSuchFileError(GetLastFileError());
}

bool IFileManager::Move(const FString& To, const FString& From)
{
    return IPlatformFile::GetPlatformPhysical().MoveFile(To, From);
}

bool IFileManager::DirectoryExists(const FString& Directory)
{
    return IPlatformFile::GetPlatformPhysical().DirectoryExists(Directory);
}

bool IFileManager::MakeDirectory(const FString& Directory, bool bTree)
{
    IPlatformFile& Platform = IPlatformFile::GetPlatformPhysical();
    return bTree ? Platform.CreateDirectoryTree(Directory) : Platform.CreateDirectory(Directory);
}

int64 IFileManager::FileSize(const FString& Filename)
{
    return IPlatformFile::GetPlatformPhysical().FileSize(Filename);
}
