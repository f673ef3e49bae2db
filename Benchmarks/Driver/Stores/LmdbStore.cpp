// LMDB with its sync calls switched off (MDB_NOSYNC | MDB_NOMETASYNC), so a
// commit ends in the page cache like every other fast system's put here; or,
// as the durable peer, with its default syncing commits. One write
// transaction per put: the harness has no natural batching of puts.
#include "Stores.h"

#include <lmdb.h>

#include <cstring>

namespace PellarnBench
{
namespace
{

// Address space only: the file grows with the data, never to the map size.
constexpr size_t MapSize = size_t(64) << 30;

// Open must succeed before any other call. Put and Remove each use a write transaction of their
// own, while Get and GetBatch share the one handle in ReadTxn. Readers from OpenReader use this
// store's environment and must be destroyed before Close.
class FLmdbStore final : public IBenchStore
{
public:
    explicit FLmdbStore(bool bInSync) : bSync(bInSync) {}
    ~FLmdbStore() override { Close(); }

    // Each step runs only if the ones before it returned 0, so Rc holds the first error. Dir must
    // already exist, since LMDB does not create it.
    bool Open(const std::string& Dir, int64_t) override
    {
        int Rc = mdb_env_create(&Env);
        if (Rc == 0)
        {
            Rc = mdb_env_set_mapsize(Env, MapSize);
        }
        if (Rc == 0)
        {
            Rc = mdb_env_open(Env, Dir.c_str(), bSync ? 0 : MDB_NOSYNC | MDB_NOMETASYNC, 0644);
        }
        MDB_txn* Txn = nullptr;
        if (Rc == 0)
        {
            Rc = mdb_txn_begin(Env, nullptr, 0, &Txn);
        }
        if (Rc == 0)
        {
            // A null name opens the unnamed main database. The handle becomes usable by later
            // transactions only once this one commits, hence a commit with nothing written.
            Rc = mdb_dbi_open(Txn, nullptr, 0, &Dbi);
            // The comma expression aborts and still yields the original error. After a failed
            // commit there is no abort, because mdb_txn_commit frees the transaction either way.
            Rc = Rc == 0 ? mdb_txn_commit(Txn) : (mdb_txn_abort(Txn), Rc);
        }
        if (Rc != 0)
        {
            // An environment handle has to be closed even when opening it failed. Rc is left
            // untouched, so the message still names the real error.
            Close();
            return Fail("lmdb open " + Dir + ": " + mdb_strerror(Rc));
        }
        return true;
    }

    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        MDB_txn* Txn = nullptr;
        int Rc = mdb_txn_begin(Env, nullptr, 0, &Txn);
        if (Rc == 0)
        {
            MDB_val K = KeyVal(Key);
            MDB_val V{Size, const_cast<uint8_t*>(Data)};
            // Flags of 0 mean that an existing value under the key is replaced.
            Rc = mdb_put(Txn, Dbi, &K, &V, 0);
            Rc = Rc == 0 ? mdb_txn_commit(Txn) : (mdb_txn_abort(Txn), Rc);
        }
        return Rc == 0 || Fail(std::string("lmdb put: ") + mdb_strerror(Rc));
    }

    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        MDB_txn* Txn = BeginRead();
        if (!Txn)
        {
            Out.clear();
            return false;
        }
        const bool bOk = ReadInTxn(Txn, Key, Offset, Size, Out);
        // Reset gives up the snapshot but keeps the handle for the next renew. A snapshot left
        // open would stop LMDB from reusing pages freed by later puts, and the file would grow.
        // ReadInTxn has already copied the bytes out by then.
        mdb_txn_reset(Txn);
        return bOk;
    }

    // LMDB has no asynchronous reads; its batched form is one read
    // transaction for the whole batch, which saves the per-get snapshot.
    void GetBatch(std::span<const FReadRequest> Requests, std::span<std::vector<uint8_t>> Outs,
                  std::vector<char>& Ok) override
    {
        // Cleared first, so that if no transaction can be started every request counts as failed.
        // Outs must have at least as many elements as Requests.
        Ok.assign(Requests.size(), 0);
        MDB_txn* Txn = BeginRead();
        if (!Txn)
        {
            return;
        }
        for (size_t I = 0; I < Requests.size(); ++I)
        {
            Ok[I] = ReadInTxn(Txn, Requests[I].Key, Requests[I].Offset, Requests[I].Size, Outs[I]);
        }
        mdb_txn_reset(Txn);
    }

    bool Remove(const Key20& Key) override
    {
        MDB_txn* Txn = nullptr;
        int Rc = mdb_txn_begin(Env, nullptr, 0, &Txn);
        if (Rc == 0)
        {
            MDB_val K = KeyVal(Key);
            Rc = mdb_del(Txn, Dbi, &K, nullptr);
            // A missing key is not an error: the empty transaction is committed, and Rc becomes
            // the result of that commit.
            Rc = (Rc == 0 || Rc == MDB_NOTFOUND) ? mdb_txn_commit(Txn) : (mdb_txn_abort(Txn), Rc);
        }
        return Rc == 0 || Fail(std::string("lmdb delete: ") + mdb_strerror(Rc));
    }

    // Can be called twice, as the destructor does after an explicit Close, because both pointers
    // are set to null. The read transaction has to end before the environment it belongs to is
    // closed.
    void Close() override
    {
        if (ReadTxn)
        {
            mdb_txn_abort(ReadTxn);
            ReadTxn = nullptr;
        }
        if (Env)
        {
            mdb_env_close(Env);
            Env = nullptr;
        }
    }

    // Each reader has a read transaction of its own, as LMDB requires of
    // every reading thread.
    std::unique_ptr<IBenchReader> OpenReader() override
    {
        return std::make_unique<FReader>(*this);
    }

private:
    // Points at the key's own bytes without copying, so the key must outlive the result. The
    // const_cast is needed because MDB_val has no const form; LMDB only reads the key.
    static MDB_val KeyVal(const Key20& Key)
    {
        return MDB_val{Key.size(), const_cast<uint8_t*>(Key.data())};
    }

    // One read transaction handle, reset and renewed per use, as LMDB advises
    // for a thread that reads often.
    MDB_txn* BeginRead()
    {
        // The first call creates the handle and later ones renew it. Renewing is allowed only
        // after a reset, so every user must reset when done. Each renewal takes a new snapshot and
        // so sees the puts committed since the last read.
        const int Rc =
            ReadTxn ? mdb_txn_renew(ReadTxn) : mdb_txn_begin(Env, nullptr, MDB_RDONLY, &ReadTxn);
        if (Rc != 0)
        {
            Fail(std::string("lmdb read txn: ") + mdb_strerror(Rc));
            return nullptr;
        }
        return ReadTxn;
    }

    bool ReadInTxn(MDB_txn* Txn, const Key20& Key, int64_t Offset, int64_t Size,
                   std::vector<uint8_t>& Out)
    {
        MDB_val K = KeyVal(Key);
        MDB_val V{};
        const int Rc = mdb_get(Txn, Dbi, &K, &V);
        if (Rc != 0)
        {
            Out.clear();
            return Fail(std::string("lmdb get: ") + mdb_strerror(Rc));
        }
        const int64_t Length = static_cast<int64_t>(V.mv_size);
        // Both ends are clamped to the value's length. With a length of 100, Offset 90 and Size 20
        // give Begin 90 and End 100: 10 bytes are copied and the call fails. An Offset of 150
        // gives 100 for both ends and an empty Out.
        const int64_t Begin = std::min(Offset, Length);
        const int64_t End = std::min(Offset + Size, Length);
        const uint8_t* Bytes = static_cast<const uint8_t*>(V.mv_data);
        // mv_data points into the memory map and is valid only while the transaction is, so the
        // bytes are copied here.
        Out.assign(Bytes + Begin, Bytes + End);
        return End - Begin == Size || Fail("lmdb: short value");
    }

    bool bSync;
    MDB_env* Env = nullptr;
    MDB_dbi Dbi = 0;
    MDB_txn* ReadTxn = nullptr;

    // Touches only Env and Dbi of the store and keeps its own transaction, so several readers can
    // work at once. A failed Get returns false without recording an error text in the store.
    class FReader final : public IBenchReader
    {
    public:
        explicit FReader(FLmdbStore& InStore) : Store(InStore) {}
        ~FReader() override
        {
            if (Txn)
            {
                mdb_txn_abort(Txn);
            }
        }
        bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
        {
            // The transaction starts at the first Get, not in the constructor. LMDB ties a read
            // transaction to its thread by default, so it belongs to the thread that reads, even
            // if another one called OpenReader.
            const int Rc =
                Txn ? mdb_txn_renew(Txn) : mdb_txn_begin(Store.Env, nullptr, MDB_RDONLY, &Txn);
            if (Rc != 0)
            {
                Out.clear();
                return false;
            }
            MDB_val K = KeyVal(Key);
            MDB_val V{};
            const bool bFound = mdb_get(Txn, Store.Dbi, &K, &V) == 0;
            if (bFound)
            {
                const int64_t Length = static_cast<int64_t>(V.mv_size);
                const int64_t Begin = std::min(Offset, Length);
                const int64_t End = std::min(Offset + Size, Length);
                const uint8_t* Bytes = static_cast<const uint8_t*>(V.mv_data);
                Out.assign(Bytes + Begin, Bytes + End);
            }
            else
            {
                Out.clear();
            }
            mdb_txn_reset(Txn);
            // A value too short for the range leaves fewer bytes in Out and counts as a failure,
            // as in ReadInTxn.
            return bFound && int64_t(Out.size()) == Size;
        }

    private:
        FLmdbStore& Store;
        MDB_txn* Txn = nullptr;
    };
};

}  // namespace

std::unique_ptr<IBenchStore> MakeLmdbStore(bool bSync)
{
    return std::make_unique<FLmdbStore>(bSync);
}

}  // namespace PellarnBench
