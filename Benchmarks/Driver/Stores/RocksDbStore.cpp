// RocksDB with integrated blob files: values live in blob files and the LSM
// tree holds only keys and blob references, which is RocksDB's own answer to
// large values. Default write options: WAL on, no sync per write; the synced
// variant sets WriteOptions.sync, so each put returns once its WAL record is
// on the device.
#include "Stores.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <memory>

namespace PellarnBench
{
namespace
{

rocksdb::Slice AsSlice(const Key20& Key)
{
    return rocksdb::Slice(reinterpret_cast<const char*>(Key.data()), Key.size());
}

class FRocksDbStore final : public IBenchStore
{
public:
    // With Debian's (portable) librocksdb, checking read checksums costs
    // more than reading a 64 KiB blob; the variant without them shows how
    // much of RocksDB's read time that is.
    FRocksDbStore(bool bVerifyChecksums, bool bSync)
    {
        ReadOptions.verify_checksums = bVerifyChecksums;
        WriteOptions.sync = bSync;
    }

    bool Open(const std::string& Dir, int64_t) override
    {
        rocksdb::Options Options;
        Options.create_if_missing = true;
        Options.enable_blob_files = true;
        // The churn workload deletes keys; without blob GC their bytes would
        // never leave the disk, which no one running a bounded store accepts.
        Options.enable_blob_garbage_collection = true;
        rocksdb::DB* Raw = nullptr;
        const rocksdb::Status S = rocksdb::DB::Open(Options, Dir, &Raw);
        if (!S.ok())
        {
            return Fail("rocksdb open " + Dir + ": " + S.ToString());
        }
        Db.reset(Raw);
        return true;
    }

    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        const rocksdb::Status S = Db->Put(
            WriteOptions, AsSlice(Key), rocksdb::Slice(reinterpret_cast<const char*>(Data), Size));
        return S.ok() || Fail("rocksdb put: " + S.ToString());
    }

    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        rocksdb::PinnableSlice Value;
        const rocksdb::Status S =
            Db->Get(ReadOptions, Db->DefaultColumnFamily(), AsSlice(Key), &Value);
        if (!S.ok())
        {
            Out.clear();
            return Fail("rocksdb get: " + S.ToString());
        }
        return CopyRange(Value, Offset, Size, Out);
    }

    // DB::Get is safe from any number of threads.
    std::unique_ptr<IBenchReader> OpenReader() override
    {
        return std::make_unique<FForwardingReader>(*this);
    }

    void GetBatch(std::span<const FReadRequest> Requests, std::span<std::vector<uint8_t>> Outs,
                  std::vector<char>& Ok) override
    {
        const size_t N = Requests.size();
        std::vector<rocksdb::Slice> Keys(N);
        for (size_t I = 0; I < N; ++I)
        {
            Keys[I] = AsSlice(Requests[I].Key);
        }
        std::vector<rocksdb::PinnableSlice> Values(N);
        std::vector<rocksdb::Status> Statuses(N);
        Db->MultiGet(ReadOptions, Db->DefaultColumnFamily(), N, Keys.data(), Values.data(),
                     Statuses.data());
        Ok.assign(N, 0);
        for (size_t I = 0; I < N; ++I)
        {
            Ok[I] = Statuses[I].ok() &&
                    CopyRange(Values[I], Requests[I].Offset, Requests[I].Size, Outs[I]);
        }
    }

    bool Remove(const Key20& Key) override
    {
        const rocksdb::Status S = Db->Delete(WriteOptions, AsSlice(Key));
        return S.ok() || Fail("rocksdb delete: " + S.ToString());
    }

    void Close() override
    {
        if (Db)
        {
            Db->Close();
            Db.reset();
        }
    }

    ~FRocksDbStore() override { Close(); }

private:
    // RocksDB has no ranged get: it always materialises the whole value.
    bool CopyRange(const rocksdb::PinnableSlice& Value, int64_t Offset, int64_t Size,
                   std::vector<uint8_t>& Out)
    {
        const int64_t Length = static_cast<int64_t>(Value.size());
        const int64_t Begin = std::min(Offset, Length);
        const int64_t End = std::min(Offset + Size, Length);
        Out.assign(reinterpret_cast<const uint8_t*>(Value.data()) + Begin,
                   reinterpret_cast<const uint8_t*>(Value.data()) + End);
        return End - Begin == Size || Fail("rocksdb: short value");
    }

    std::unique_ptr<rocksdb::DB> Db;
    rocksdb::WriteOptions WriteOptions;
    rocksdb::ReadOptions ReadOptions;
};

}  // namespace

std::unique_ptr<IBenchStore> MakeRocksDbStore(bool bVerifyChecksums, bool bSync)
{
    return std::make_unique<FRocksDbStore>(bVerifyChecksums, bSync);
}

}  // namespace PellarnBench
