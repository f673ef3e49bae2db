#include "Core/FileManager.h"

#include "Core/PlatformFile.h"

#include <algorithm>
#include <cstring>

namespace
{
// Reads through one buffer of fixed size, so a reader costs the same memory
// whatever the file's size, and a load reads no further than its parse
// goes: a table file with a bad version, or one followed by gigabytes of
// anything, costs one buffer and a read or two. Large requests skip the
// buffer and go straight to the handle.
class FFileReaderArchive final : public FObservedFileReader
{
public:
    FFileReaderArchive(TUniquePtr<IFileHandle> InHandle, int64 InSize, FObserver InObserver = {})
        : Handle(std::move(InHandle)), Size(InSize), Observer(std::move(InObserver))
    {
    }
    void Serialize(void* Dest, int64 Num) override
    {
        uint8* Out = static_cast<uint8*>(Dest);
        // A failed archive (a read past the end, or a bad version or count
        // its user found) gives zeroes from now on.
        if (!IsError() && Num > Size - Position)
        {
            SetError();
        }
        if (IsError())
        {
            if (Num > 0)
            {
                std::memset(Out, 0, static_cast<size_t>(Num));
            }
            return;
        }
        while (Num > 0)
        {
            if (BufferOffset == BufferBytes)
            {
                if (Num >= BufferCapacity)
                {
                    if (!ReadAt(Position, Out, Num))
                    {
                        return;
                    }
                    Position += Num;
                    return;
                }
                if (!Refill())
                {
                    std::memset(Out, 0, static_cast<size_t>(Num));
                    return;
                }
            }
            const int64 Taken = std::min(Num, BufferBytes - BufferOffset);
            std::memcpy(Out, Buffer.data() + BufferOffset, static_cast<size_t>(Taken));
            BufferOffset += Taken;
            Position += Taken;
            Out += Taken;
            Num -= Taken;
        }
    }
    int64 Tell() override { return Position; }
    int64 TotalSize() override { return Size; }

    bool ReadToEnd() override
    {
        if (IsError())
        {
            return false;
        }
        // The buffer's unread bytes were observed when it was filled; the
        // file is read on from where the reads so far stopped.
        Position += BufferBytes - BufferOffset;
        BufferOffset = BufferBytes;
        while (Position < Size)
        {
            if (!Refill())
            {
                return false;
            }
            Position += BufferBytes;
            BufferOffset = BufferBytes;
        }
        return true;
    }

private:
    static constexpr int64 BufferCapacity = 64 * 1024;

    // Every read of the file goes through here, in file order: a read
    // starts where the one before it ended.
    bool ReadAt(int64 Offset, uint8* Out, int64 Num)
    {
        if (!Handle->Seek(Offset) || !Handle->Read(Out, Num))
        {
            SetError();
            return false;
        }
        if (Observer)
        {
            Observer(Out, Num);
        }
        return true;
    }

    // Fills the buffer with the bytes that follow Position.
    bool Refill()
    {
        if (Buffer.empty())
        {
            Buffer.resize(static_cast<size_t>(std::min(BufferCapacity, Size)));
        }
        const int64 Bytes = std::min<int64>(static_cast<int64>(Buffer.size()), Size - Position);
        BufferOffset = 0;
        BufferBytes = 0;
        if (!ReadAt(Position, Buffer.data(), Bytes))
        {
            return false;
        }
        BufferBytes = Bytes;
        return true;
    }

    TUniquePtr<IFileHandle> Handle;
    int64 Size;
    FObserver Observer;
    int64 Position = 0;
    TArray<uint8> Buffer;
    int64 BufferOffset = 0;  // next unread byte of Buffer
    int64 BufferBytes = 0;   // bytes of Buffer that hold the file from Position - BufferOffset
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
    return CreateObservedFileReader(Filename, {});
}

TUniquePtr<FObservedFileReader> IFileManager::CreateObservedFileReader(
    const FString& Filename, FObservedFileReader::FObserver Observer)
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
    return MakeUnique<FFileReaderArchive>(std::move(Handle), Size, std::move(Observer));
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
