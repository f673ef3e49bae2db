// SQLite in WAL mode with synchronous=OFF: every put is its own autocommit
// transaction that ends in the page cache. The durable peer runs with
// synchronous=FULL: each commit syncs the WAL before it returns. Ranges are read with incremental
// blob I/O, so a 4 KiB range does not pull the whole 64 KiB value through the
// VDBE.
#include "Stores.h"

#include <sqlite3.h>

namespace PellarnBench
{
namespace
{

class FSqliteStore final : public IBenchStore
{
public:
    explicit FSqliteStore(bool bInFull) : bFull(bInFull) {}
    ~FSqliteStore() override { Close(); }

    bool Open(const std::string& Dir, int64_t) override
    {
        const std::string Path = Dir + "/kv.sqlite";
        if (sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
        {
            return FailDb("open " + Path);
        }
        // A rowid table: incremental blob I/O addresses rows by rowid, so a
        // WITHOUT ROWID table would rule out ranged reads.
        if (!Exec("PRAGMA journal_mode=WAL") ||
            !Exec(bFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF") ||
            !Exec("CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB)") ||
            !Prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", InsertStmt) ||
            !Prepare("SELECT rowid FROM kv WHERE key = ?1", LookupStmt) ||
            !Prepare("DELETE FROM kv WHERE key = ?1", DeleteStmt))
        {
            return false;
        }
        return true;
    }

    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        // An open blob handle keeps a read transaction alive, which would pin
        // the WAL and let it grow without bound across interleaved writes.
        ReleaseBlob();
        sqlite3_bind_blob(InsertStmt, 1, Key.data(), int(Key.size()), SQLITE_STATIC);
        sqlite3_bind_blob64(InsertStmt, 2, Data, Size, SQLITE_STATIC);
        const int Rc = sqlite3_step(InsertStmt);
        sqlite3_reset(InsertStmt);
        return Rc == SQLITE_DONE || FailDb("insert");
    }

    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        Out.clear();
        sqlite3_bind_blob(LookupStmt, 1, Key.data(), int(Key.size()), SQLITE_STATIC);
        const int Rc = sqlite3_step(LookupStmt);
        const sqlite3_int64 RowId = Rc == SQLITE_ROW ? sqlite3_column_int64(LookupStmt, 0) : 0;
        sqlite3_reset(LookupStmt);
        if (Rc != SQLITE_ROW)
        {
            return Rc == SQLITE_DONE ? Fail("sqlite: key not found") : FailDb("lookup");
        }
        // Reopening the one blob handle on another row is cheaper than a
        // fresh sqlite3_blob_open per read.
        const int OpenRc = Blob ? sqlite3_blob_reopen(Blob, RowId)
                                : sqlite3_blob_open(Db, "main", "kv", "value", RowId, 0, &Blob);
        if (OpenRc != SQLITE_OK)
        {
            // A failed reopen leaves the handle aborted; it must still be closed.
            if (Blob)
            {
                sqlite3_blob_close(Blob);
                Blob = nullptr;
            }
            return FailDb("blob open");
        }
        const int64_t Length = sqlite3_blob_bytes(Blob);
        const int64_t Begin = std::min(Offset, Length);
        const int64_t End = std::min(Offset + Size, Length);
        Out.resize(static_cast<size_t>(End - Begin));
        if (!Out.empty() &&
            sqlite3_blob_read(Blob, Out.data(), int(Out.size()), int(Begin)) != SQLITE_OK)
        {
            Out.clear();
            return FailDb("blob read");
        }
        return End - Begin == Size || Fail("sqlite: short value");
    }

    bool Remove(const Key20& Key) override
    {
        ReleaseBlob();
        sqlite3_bind_blob(DeleteStmt, 1, Key.data(), int(Key.size()), SQLITE_STATIC);
        const int Rc = sqlite3_step(DeleteStmt);
        sqlite3_reset(DeleteStmt);
        return Rc == SQLITE_DONE || FailDb("delete");
    }

    void Close() override
    {
        ReleaseBlob();
        for (sqlite3_stmt** Stmt : {&InsertStmt, &LookupStmt, &DeleteStmt})
        {
            sqlite3_finalize(*Stmt);
            *Stmt = nullptr;
        }
        if (Db)
        {
            sqlite3_close(Db);
            Db = nullptr;
        }
    }

private:
    void ReleaseBlob()
    {
        if (Blob)
        {
            sqlite3_blob_close(Blob);
            Blob = nullptr;
        }
    }

    bool Exec(const char* Sql)
    {
        return sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) == SQLITE_OK ||
               FailDb(std::string("exec ") + Sql);
    }

    bool Prepare(const char* Sql, sqlite3_stmt*& Stmt)
    {
        return sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr) == SQLITE_OK ||
               FailDb(std::string("prepare ") + Sql);
    }

    bool FailDb(const std::string& What)
    {
        return Fail("sqlite " + What + ": " + (Db ? sqlite3_errmsg(Db) : "no database"));
    }

    bool bFull;
    sqlite3* Db = nullptr;
    sqlite3_stmt* InsertStmt = nullptr;
    sqlite3_stmt* LookupStmt = nullptr;
    sqlite3_stmt* DeleteStmt = nullptr;
    sqlite3_blob* Blob = nullptr;
};

}  // namespace

std::unique_ptr<IBenchStore> MakeSqliteStore(bool bFull)
{
    return std::make_unique<FSqliteStore>(bFull);
}

}  // namespace PellarnBench
