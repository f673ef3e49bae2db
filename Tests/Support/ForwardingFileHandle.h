// A file handle that forwards every call to the handle it wraps: test
// layers that watch or bend one call (a write, a read) derive from it and
// override only that call, as platform-file layers do with
// FForwardingPlatformFile.
#pragma once

#include <utility>

#include "Core/PlatformFile.h"

class FForwardingFileHandle : public IFileHandle
{
public:
    explicit FForwardingFileHandle(TUniquePtr<IFileHandle> InInner) : Inner(std::move(InInner)) {}

    int64 Tell() override { return Inner->Tell(); }
    bool Seek(int64 NewPosition) override { return Inner->Seek(NewPosition); }
    bool Read(uint8* Destination, int64 BytesToRead) override
    {
        return Inner->Read(Destination, BytesToRead);
    }
    bool Write(const uint8* Source, int64 BytesToWrite) override
    {
        return Inner->Write(Source, BytesToWrite);
    }
    int64 Size() override { return Inner->Size(); }
    bool Truncate(int64 NewSize) override { return Inner->Truncate(NewSize); }
    bool Preallocate(int64 NewSize) override { return Inner->Preallocate(NewSize); }
    bool Flush(bool bFullFlush) override { return Inner->Flush(bFullFlush); }

protected:
    TUniquePtr<IFileHandle> Inner;
};
