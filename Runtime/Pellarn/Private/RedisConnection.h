// One connection to one Redis node, with a deadline on every exchange.
//
// The only place that sees hiredis. The socket is non-blocking and every
// wait is a poll bounded by the caller's deadline, so no exchange outlives
// it however slow the node is. After any failure (timeout, reset, protocol
// error) the connection is closed: a late reply would otherwise be taken for
// the answer to the next command. Not thread-safe: one owner at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "RemoteAddress.h"

using FRemoteClock = std::chrono::steady_clock;
using FDeadline = FRemoteClock::time_point;

struct FRedisReply
{
    enum class EType : uint8
    {
        None,
        String,
        Status,
        Error,
        Integer,
        Nil,
        Array,
    };

    EType Type = EType::None;
    int64 Integer = 0;
    // Status and error text; short bulk strings too (CLUSTER SLOTS hosts).
    std::string Text;
    // A bulk string of at least SplitBytes: its first SplitBytes bytes in
    // Head and the rest in Bytes, each copied once from the socket buffer.
    TArray<uint8> Head;
    TArray<uint8> Bytes;
    // Set when Bytes came by the direct path: their XXH3-64, computed piece
    // by piece as they arrived, while each piece was still in the cache.
    bool bBytesHashed = false;
    uint64 BytesHash = 0;
    std::vector<FRedisReply> Elements;
    // Set on replies hiredis owns the top of (internal).
    bool bRoot = false;

    bool IsError() const { return Type == EType::Error; }
};

// One argument of a command; its bytes are the concatenation of both parts,
// so a header and an item can be sent without first joining them.
struct FRedisArg
{
    const void* Data = nullptr;
    size_t Size = 0;
    const void* Tail = nullptr;
    size_t TailSize = 0;

    FRedisArg() = default;
    FRedisArg(const std::string& Text) : Data(Text.data()), Size(Text.size()) {}
    FRedisArg(const char* Text);
    FRedisArg(const void* InData, size_t InSize, const void* InTail = nullptr,
              size_t InTailSize = 0)
        : Data(InData), Size(InSize), Tail(InTail), TailSize(InTailSize)
    {
    }
};

using FRedisCommand = std::vector<FRedisArg>;

// Arrays for large values, kept once their holder is done with them: a
// value copied into an array that was used before costs no page faults, and
// a fresh array of a mebibyte costs about as much in faults as in copying.
// Keeps a few arrays of bounded size. Thread-safe.
class FBytesPool
{
public:
    // An empty array, with room for at least Size bytes when one is kept.
    TArray<uint8> Take(size_t Size);
    // Keeps Bytes for a later Take while within the bounds, else frees it.
    void Give(TArray<uint8>&& Bytes);

private:
    static constexpr size_t MinArrayBytes = 64u << 10;
    static constexpr size_t MaxArrays = 4;
    static constexpr size_t MaxArrayBytes = 16u << 20;
    std::mutex Mutex;
    std::vector<TArray<uint8>> Arrays;
};

class FRedisConnection
{
public:
    // Bulk strings of at least this many bytes are split after them into
    // FRedisReply::Head and Bytes; 0 keeps every string in Text.
    // Pool, when given, supplies the arrays of large values (Bytes).
    // AfterSend, when given, is called each time a request has been written.
    explicit FRedisConnection(size_t InSplitBytes = 0, std::shared_ptr<FBytesPool> InPool = {},
                              std::function<void()> InAfterSend = {})
        : SplitBytes(InSplitBytes), Pool(std::move(InPool)), AfterSend(std::move(InAfterSend))
    {
    }
    ~FRedisConnection();
    FRedisConnection(const FRedisConnection&) = delete;
    FRedisConnection& operator=(const FRedisConnection&) = delete;

    // Connects (and authenticates when Password is not empty) before
    // Deadline. Empty on success, otherwise why not.
    std::string Connect(const FRemoteNode& Node, const std::string& Password, FDeadline Deadline);
    bool IsConnected() const { return Context != nullptr; }
    void Close();

    // Sends the commands as one pipeline and reads one reply per command
    // before Deadline. Empty on success (a reply may still be an error
    // reply); otherwise the connection is closed and the text says why.
    // CopyTo, when given, also receives the Bytes of a last reply that came
    // by the direct path (bBytesHashed), piece by piece as each arrives.
    std::string Exchange(const std::vector<FRedisCommand>& Commands,
                         std::vector<FRedisReply>& Replies, FDeadline Deadline,
                         TArray<uint8>* CopyTo = nullptr);
    // One command.
    std::string Exchange(const FRedisCommand& Command, FRedisReply& Reply, FDeadline Deadline,
                         TArray<uint8>* CopyTo = nullptr);

private:
    std::string Fail(const std::string& Why);
    // After a read of the socket that gave no bytes: empty when the read may
    // be tried again (interrupted, or readable before the deadline), else why
    // the exchange failed, with the connection closed.
    std::string AwaitMoreBytes(ssize_t Read, FDeadline Deadline);
    // Reads the rest of a bulk string of Length bytes (at least SplitBytes),
    // of which Pending already came, into Reply: Head and Bytes, each filled
    // once from the socket's pieces. Fails (and closes) like Exchange.
    std::string ReadBulk(int64 Length, const char* Pending, size_t PendingSize, FRedisReply& Reply,
                         FDeadline Deadline, TArray<uint8>* CopyTo);

    struct redisContext* Context = nullptr;
    size_t SplitBytes;
    std::shared_ptr<FBytesPool> Pool;
    std::function<void()> AfterSend;
    struct XXH3_state_s* HashState = nullptr;
    std::string OutBuffer;
    std::vector<char> ReadBuffer = std::vector<char>(256 << 10);
};
