// One file per key under a two-level hex fan-out (dir/ab/cd/<hex>), the
// layout a team writes when it does not want a database at all. A put goes to
// a temporary name and is renamed over, so a reader never sees half a value.
#include "Stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>

#include "Data.h"

namespace PellarnBench
{
namespace
{

// Keeps no file open between calls; the state is the root path and a record of the directories
// already made. Put updates that record without a lock. Nothing is synced, so a finished put may
// still be only in the page cache.
class FFilePerKeyStore final : public IBenchStore
{
public:
    // The second argument is ignored, so this store never evicts. mkdir makes one level only, so
    // the parent of InDir must exist; a directory left from an earlier run is accepted.
    bool Open(const std::string& InDir, int64_t) override
    {
        Dir = InDir;
        // The record belongs to the previous root. If it were kept, puts under a new root would
        // skip mkdir and fail to open their files.
        CreatedDirs.reset();
        if (::mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            return Fail("mkdir " + Dir + ": " + std::strerror(errno));
        }
        return true;
    }

    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        if (!EnsureFanoutDir(Key))
        {
            return false;
        }
        const std::string Final = PathOf(Key);
        // The temporary file sits beside the final one, because rename replaces atomically only
        // within one file system. Its name depends on the key alone, so two puts of one key must
        // not run at once.
        const std::string Temp = Final + ".tmp";
        const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (Fd < 0)
        {
            return Fail("open " + Temp + ": " + std::strerror(errno));
        }
        size_t Done = 0;
        // write may take fewer bytes than asked, so the loop goes on from Done. A signal before
        // any byte was written is retried.
        while (Done < Size)
        {
            const ssize_t N = ::write(Fd, Data + Done, Size - Done);
            if (N < 0 && errno == EINTR)
            {
                continue;
            }
            if (N <= 0)
            {
                // close and unlink can overwrite errno, so the cause is saved before the cleanup.
                const int Saved = errno;
                ::close(Fd);
                ::unlink(Temp.c_str());
                return Fail("write " + Temp + ": " + std::strerror(Saved));
            }
            Done += static_cast<size_t>(N);
        }
        // close runs first because some file systems report a failed write only there. In that
        // case the rename is skipped and the old value stays in place.
        if (::close(Fd) != 0 || ::rename(Temp.c_str(), Final.c_str()) != 0)
        {
            return Fail("commit " + Final + ": " + std::strerror(errno));
        }
        return true;
    }

    // Each read opens its own descriptor.
    std::unique_ptr<IBenchReader> OpenReader() override
    {
        return std::make_unique<FForwardingReader>(*this);
    }

    // Succeeds only if exactly Size bytes could be read; Size must not be negative. Asking for
    // 8192 bytes at offset 61440 of a 65536-byte value leaves 4096 bytes in Out and returns false.
    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        Out.clear();
        const int Fd = ::open(PathOf(Key).c_str(), O_RDONLY | O_CLOEXEC);
        if (Fd < 0)
        {
            return Fail("open " + PathOf(Key) + ": " + std::strerror(errno));
        }
        Out.resize(static_cast<size_t>(Size));
        size_t Done = 0;
        while (Done < Out.size())
        {
            const ssize_t N = ::pread(Fd, Out.data() + Done, Out.size() - Done,
                                      static_cast<off_t>(Offset + static_cast<int64_t>(Done)));
            if (N < 0 && errno == EINTR)
            {
                continue;
            }
            // End of file and a read error both end the loop; the length check after it turns
            // either into a failure.
            if (N <= 0)
            {
                break;
            }
            Done += static_cast<size_t>(N);
        }
        ::close(Fd);
        Out.resize(Done);
        return Done == static_cast<size_t>(Size) || Fail("short read of " + ToHex(Key));
    }

    bool Remove(const Key20& Key) override
    {
        // Removing a key that is not there counts as success. The fan-out directories stay, which
        // keeps CreatedDirs true.
        if (::unlink(PathOf(Key).c_str()) != 0 && errno != ENOENT)
        {
            return Fail("unlink " + PathOf(Key) + ": " + std::strerror(errno));
        }
        return true;
    }

    void Close() override {}

private:
    std::string PathOf(const Key20& Key) const
    {
        const std::string Hex = ToHex(Key);
        return Dir + "/" + Hex.substr(0, 2) + "/" + Hex.substr(2, 2) + "/" + Hex;
    }

    bool EnsureFanoutDir(const Key20& Key)
    {
        // 65,536 leaf directories: remembering which exist saves two mkdir
        // calls per put, which a real implementation would also avoid.
        const size_t Leaf = (size_t(Key[0]) << 8) | Key[1];
        // The first two key bytes form the index: 0xAB and 0xCD give 0xABCD = 43981. Two bytes
        // reach at most 65535, so the index always fits the bitset.
        if (CreatedDirs.test(Leaf))
        {
            return true;
        }
        const std::string Hex = ToHex(Key);
        const std::string Top = Dir + "/" + Hex.substr(0, 2);
        const std::string Sub = Top + "/" + Hex.substr(2, 2);
        // Top has to come before Sub, as mkdir does not create missing parents.
        for (const std::string* Path : {&Top, &Sub})
        {
            if (::mkdir(Path->c_str(), 0755) != 0 && errno != EEXIST)
            {
                return Fail("mkdir " + *Path + ": " + std::strerror(errno));
            }
        }
        // Set only after both directories exist, so a put that failed here tries again next time.
        CreatedDirs.set(Leaf);
        return true;
    }

    std::string Dir;
    std::bitset<65536> CreatedDirs;
};

// Flips one byte in every seventh read; proves the workloads' content
// checks catch a store that returns wrong bytes.
class FFaultyStore final : public IBenchStore
{
public:
    bool Open(const std::string& Dir, int64_t Capacity) override
    {
        // Inner keeps its own error text, so each failure is passed on to this object, where the
        // caller looks for it.
        return Inner.Open(Dir, Capacity) || Fail(Inner.LastError());
    }
    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        return Inner.Put(Key, Data, Size) || Fail(Inner.LastError());
    }
    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        if (!Inner.Get(Key, Offset, Size, Out))
        {
            return Fail(Inner.LastError());
        }
        // Only successful reads count, so the 7th, 14th and so on are altered. One bit changes in
        // the middle byte, index 2048 of a 4096-byte read, and the length stays right, so only a
        // comparison of contents can notice it.
        if (++Reads % 7 == 0 && !Out.empty())
        {
            Out[Out.size() / 2] ^= 0x40;
        }
        return true;
    }
    bool Remove(const Key20& Key) override { return Inner.Remove(Key) || Fail(Inner.LastError()); }
    void Close() override { Inner.Close(); }

private:
    FFilePerKeyStore Inner;
    uint64_t Reads = 0;
};

}  // namespace

std::unique_ptr<IBenchStore> MakeFilePerKeyStore()
{
    return std::make_unique<FFilePerKeyStore>();
}

std::unique_ptr<IBenchStore> MakeFaultyStore()
{
    return std::make_unique<FFaultyStore>();
}

}  // namespace PellarnBench
