// A deadline-bounded client connection on hiredis's reader and socket
// layer. Commands are written in the protocol's own framing by hand so an
// item and its header go out with one copy and no joined buffer. Replies
// are built straight into FRedisReply; a large string that ends the replies
// (a GET's value) bypasses the reader altogether and goes from each piece
// read off the socket into its final array, so it is copied once after the
// kernel's copy.
#include "RedisConnection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Xxh3.h"

namespace
{
// The reader's callbacks. The top reply is allocated; the elements of an
// array live inside their parent, built in place at their index.
FRedisReply* NewObject(const redisReadTask* Task)
{
    if (Task->parent != nullptr)
    {
        FRedisReply* Parent = static_cast<FRedisReply*>(Task->parent->obj);
        return &Parent->Elements[size_t(Task->idx)];
    }
    FRedisReply* Root = new FRedisReply();
    Root->bRoot = true;
    return Root;
}

void* CreateString(const redisReadTask* Task, char* Text, size_t Length)
{
    FRedisReply* Reply = NewObject(Task);
    const size_t Split = reinterpret_cast<size_t>(Task->privdata);
    switch (Task->type)
    {
        case REDIS_REPLY_ERROR:
            Reply->Type = FRedisReply::EType::Error;
            Reply->Text.assign(Text, Length);
            break;
        case REDIS_REPLY_STATUS:
            Reply->Type = FRedisReply::EType::Status;
            Reply->Text.assign(Text, Length);
            break;
        default:
            Reply->Type = FRedisReply::EType::String;
            if (Split > 0 && Length >= Split)
            {
                const uint8* Bytes = reinterpret_cast<const uint8*>(Text);
                Reply->Head.assign(Bytes, Bytes + Split);
                Reply->Bytes.assign(Bytes + Split, Bytes + Length);
            }
            else
            {
                Reply->Text.assign(Text, Length);
            }
            break;
    }
    return Reply;
}

void* CreateArray(const redisReadTask* Task, int Elements)
{
    FRedisReply* Reply = NewObject(Task);
    Reply->Type = FRedisReply::EType::Array;
    Reply->Elements.resize(size_t(Elements > 0 ? Elements : 0));
    return Reply;
}

void* CreateInteger(const redisReadTask* Task, long long Value)
{
    FRedisReply* Reply = NewObject(Task);
    Reply->Type = FRedisReply::EType::Integer;
    Reply->Integer = Value;
    return Reply;
}

void* CreateNil(const redisReadTask* Task)
{
    FRedisReply* Reply = NewObject(Task);
    Reply->Type = FRedisReply::EType::Nil;
    return Reply;
}

void FreeObject(void* Object)
{
    FRedisReply* Reply = static_cast<FRedisReply*>(Object);
    if (Reply != nullptr && Reply->bRoot)
    {
        delete Reply;
    }
}

redisReplyObjectFunctions ReplyFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                            FreeObject};

int RemainingMs(FDeadline Deadline)
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - FRemoteClock::now());
    return Left.count() > 0 ? int(Left.count()) : 0;
}

// True when the socket became ready for Events before Deadline.
bool WaitFor(int Fd, short Events, FDeadline Deadline)
{
    for (;;)
    {
        const int Ms = RemainingMs(Deadline);
        if (Ms <= 0)
        {
            return false;
        }
        pollfd Poll{Fd, Events, 0};
        const int Ready = ::poll(&Poll, 1, Ms);
        if (Ready > 0)
        {
            return true;
        }
        if (Ready < 0 && errno != EINTR)
        {
            return false;
        }
    }
}

// The reader holds no part of a reply: nothing buffered, nothing half-built.
// Asked for a reply once the last one was taken, the reader starts a task it
// cannot feed (ridx 0, no type yet) and keeps it: that is idle too, or every
// exchange after a reply that went through the reader would take the slow
// path.
bool IsReaderIdle(const redisReader& Reader)
{
    const bool bNothingBegun =
        Reader.ridx == -1 || (Reader.ridx == 0 && Reader.rstack[0].type < 0 &&
                              Reader.rstack[0].obj == nullptr && Reader.reply == nullptr);
    return bNothingBegun && Reader.pos >= Reader.len;
}

// The length of the bulk string whose "$<length>\r\n" opens Data, and how
// many bytes that line takes; false when Data does not open with a whole,
// well-formed line of a string (a nil, an error or a short read are left to
// the reader).
bool ParseBulkLength(const char* Data, size_t Size, int64& Length, size_t& LineBytes)
{
    if (Size < 4 || Data[0] != '$')
    {
        return false;
    }
    int64 Value = 0;
    size_t Index = 1;
    for (; Index < Size && Index < 19 && Data[Index] >= '0' && Data[Index] <= '9'; ++Index)
    {
        Value = Value * 10 + (Data[Index] - '0');
    }
    if (Index == 1 || Index + 1 >= Size || Data[Index] != '\r' || Data[Index + 1] != '\n')
    {
        return false;
    }
    Length = Value;
    LineBytes = Index + 2;
    return true;
}

void AppendArg(std::string& Out, const FRedisArg& Arg)
{
    Out += '$';
    Out += std::to_string(Arg.Size + Arg.TailSize);
    Out += "\r\n";
    Out.append(static_cast<const char*>(Arg.Data), Arg.Size);
    if (Arg.TailSize > 0)
    {
        Out.append(static_cast<const char*>(Arg.Tail), Arg.TailSize);
    }
    Out += "\r\n";
}
}  // namespace

FRedisArg::FRedisArg(const char* Text) : Data(Text), Size(std::strlen(Text)) {}

TArray<uint8> FBytesPool::Take(size_t Size)
{
    if (Size < MinArrayBytes)
    {
        return {};
    }
    std::lock_guard<std::mutex> Guard(Mutex);
    // The smallest that fits, and none of more than twice the size: the
    // array may be held (by the memory cache) as long as the item is.
    auto Best = Arrays.end();
    for (auto It = Arrays.begin(); It != Arrays.end(); ++It)
    {
        if (It->capacity() >= Size && It->capacity() <= 2 * Size &&
            (Best == Arrays.end() || It->capacity() < Best->capacity()))
        {
            Best = It;
        }
    }
    if (Best == Arrays.end())
    {
        return {};
    }
    TArray<uint8> Bytes = std::move(*Best);
    Arrays.erase(Best);
    Bytes.clear();
    return Bytes;
}

void FBytesPool::Give(TArray<uint8>&& Bytes)
{
    if (Bytes.capacity() < MinArrayBytes || Bytes.capacity() > MaxArrayBytes)
    {
        return;
    }
    std::lock_guard<std::mutex> Guard(Mutex);
    if (Arrays.size() < MaxArrays)
    {
        Arrays.push_back(std::move(Bytes));
    }
}

FRedisConnection::~FRedisConnection()
{
    Close();
    XXH3_freeState(HashState);
}

void FRedisConnection::Close()
{
    if (Context != nullptr)
    {
        redisFree(Context);
        Context = nullptr;
    }
}

std::string FRedisConnection::Fail(const std::string& Why)
{
    Close();
    return Why;
}

std::string FRedisConnection::AwaitMoreBytes(ssize_t Read, FDeadline Deadline)
{
    if (Read == 0)
    {
        return Fail("the node closed the connection");
    }
    if (errno == EINTR)
    {
        return {};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
    {
        return Fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (!WaitFor(Context->fd, POLLIN, Deadline))
    {
        return Fail("timed out waiting for the reply");
    }
    return {};
}

std::string FRedisConnection::Connect(const FRemoteNode& Node, const std::string& Password,
                                      FDeadline Deadline)
{
    Close();
    Context = redisConnectNonBlock(Node.Host.c_str(), Node.Port);
    if (Context == nullptr)
    {
        return "out of memory";
    }
    if (Context->err != 0)
    {
        return Fail(std::string("cannot connect: ") + Context->errstr);
    }
    if (!WaitFor(Context->fd, POLLOUT, Deadline))
    {
        return Fail("connect timed out");
    }
    int SocketError = 0;
    socklen_t Length = sizeof(SocketError);
    if (::getsockopt(Context->fd, SOL_SOCKET, SO_ERROR, &SocketError, &Length) != 0 ||
        SocketError != 0)
    {
        return Fail(std::string("cannot connect: ") + std::strerror(SocketError));
    }
    Context->reader->fn = &ReplyFunctions;
    Context->reader->privdata = reinterpret_cast<void*>(SplitBytes);
    // Keep the read buffer once grown (up to this much), so that a run of
    // large values does not grow it from 16 KiB again for each one.
    Context->reader->maxbuf = 4u << 20;
    if (!Password.empty())
    {
        FRedisReply Reply;
        if (std::string Error = Exchange({"AUTH", Password}, Reply, Deadline); !Error.empty())
        {
            return Error;
        }
        if (Reply.IsError())
        {
            // The node's text only: it never echoes the password.
            return Fail("authentication refused: " + Reply.Text);
        }
    }
    return {};
}

std::string FRedisConnection::Exchange(const FRedisCommand& Command, FRedisReply& Reply,
                                       FDeadline Deadline, TArray<uint8>* CopyTo)
{
    std::vector<FRedisReply> Replies;
    std::string Error = Exchange(std::vector<FRedisCommand>{Command}, Replies, Deadline, CopyTo);
    if (Error.empty())
    {
        Reply = std::move(Replies.front());
    }
    return Error;
}

std::string FRedisConnection::Exchange(const std::vector<FRedisCommand>& Commands,
                                       std::vector<FRedisReply>& Replies, FDeadline Deadline,
                                       TArray<uint8>* CopyTo)
{
    Replies.clear();
    if (Context == nullptr)
    {
        return "not connected";
    }
    OutBuffer.clear();
    for (const FRedisCommand& Command : Commands)
    {
        OutBuffer += '*';
        OutBuffer += std::to_string(Command.size());
        OutBuffer += "\r\n";
        for (const FRedisArg& Arg : Command)
        {
            AppendArg(OutBuffer, Arg);
        }
    }
    if (redisAppendFormattedCommand(Context, OutBuffer.data(), OutBuffer.size()) != REDIS_OK)
    {
        return Fail("out of memory");
    }
    // Large values: do not keep a copy of the last one alive between calls.
    if (OutBuffer.capacity() > (1u << 20))
    {
        std::string().swap(OutBuffer);
    }

    int bDone = 0;
    while (!bDone)
    {
        if (redisBufferWrite(Context, &bDone) != REDIS_OK)
        {
            return Fail(std::string("write failed: ") + Context->errstr);
        }
        if (!bDone && !WaitFor(Context->fd, POLLOUT, Deadline))
        {
            return Fail("timed out sending");
        }
    }
    if (AfterSend)
    {
        AfterSend();
    }

    Replies.reserve(Commands.size());
    while (Replies.size() < Commands.size())
    {
        void* Object = nullptr;
        if (redisGetReplyFromReader(Context, &Object) != REDIS_OK)
        {
            return Fail(std::string("protocol error: ") + Context->errstr);
        }
        if (Object != nullptr)
        {
            FRedisReply* Reply = static_cast<FRedisReply*>(Object);
            Replies.push_back(std::move(*Reply));
            Replies.back().bRoot = false;
            delete Reply;
            continue;
        }
        // Reads straight from the socket in large pieces: a value of
        // megabytes then costs a few dozen calls rather than one per 16 KiB,
        // and the poll is only made when the socket has nothing yet.
        const ssize_t Read = ::read(Context->fd, ReadBuffer.data(), ReadBuffer.size());
        if (Read > 0)
        {
            // The last reply a large string: built here straight into its
            // final arrays rather than first gathered whole in the reader's
            // buffer and then copied out of it.
            int64 Length = 0;
            size_t LineBytes = 0;
            if (SplitBytes > 0 && Replies.size() + 1 == Commands.size() &&
                IsReaderIdle(*Context->reader) &&
                ParseBulkLength(ReadBuffer.data(), size_t(Read), Length, LineBytes) &&
                Length >= int64(SplitBytes))
            {
                FRedisReply Reply;
                if (std::string Error = ReadBulk(Length, ReadBuffer.data() + LineBytes,
                                                 size_t(Read) - LineBytes, Reply, Deadline, CopyTo);
                    !Error.empty())
                {
                    return Error;
                }
                Replies.push_back(std::move(Reply));
                continue;
            }
            if (redisReaderFeed(Context->reader, ReadBuffer.data(), size_t(Read)) != REDIS_OK)
            {
                return Fail("out of memory");
            }
            continue;
        }
        if (std::string Error = AwaitMoreBytes(Read, Deadline); !Error.empty())
        {
            return Error;
        }
    }
    return {};
}

std::string FRedisConnection::ReadBulk(int64 Length, const char* Pending, size_t PendingSize,
                                       FRedisReply& Reply, FDeadline Deadline,
                                       TArray<uint8>* CopyTo)
{
    const size_t Split = SplitBytes;
    const size_t ValueBytes = size_t(Length);
    // The value, then its closing "\r\n".
    const size_t Total = ValueBytes + 2;
    Reply.Type = FRedisReply::EType::String;
    Reply.Head.reserve(Split);
    if (Pool)
    {
        Reply.Bytes = Pool->Take(ValueBytes - Split);
    }
    Reply.Bytes.reserve(ValueBytes - Split);
    if (CopyTo != nullptr)
    {
        CopyTo->clear();
        CopyTo->reserve(ValueBytes - Split);
    }
    if (HashState == nullptr)
    {
        HashState = XXH3_createState();
        if (HashState == nullptr)
        {
            return Fail("out of memory");
        }
    }
    XXH3_64bits_reset(HashState);
    char Closing[2];
    size_t Done = 0;
    const auto Take = [&](const char* Data, size_t Size)
    {
        const uint8* Bytes = reinterpret_cast<const uint8*>(Data);
        size_t Used = 0;
        if (Done < Split)
        {
            const size_t Count = std::min(Size, Split - Done);
            Reply.Head.insert(Reply.Head.end(), Bytes, Bytes + Count);
            Used += Count;
        }
        if (Done + Used < ValueBytes && Used < Size)
        {
            const size_t Count = std::min(Size - Used, ValueBytes - (Done + Used));
            Reply.Bytes.insert(Reply.Bytes.end(), Bytes + Used, Bytes + Used + Count);
            XXH3_64bits_update(HashState, Bytes + Used, Count);
            // While the piece is still in the cache: a copy of the whole
            // value made afterwards reads it all back from memory.
            if (CopyTo != nullptr)
            {
                CopyTo->insert(CopyTo->end(), Bytes + Used, Bytes + Used + Count);
            }
            Used += Count;
        }
        while (Used < Size && Done + Used < Total)
        {
            Closing[Done + Used - ValueBytes] = Data[Used];
            ++Used;
        }
        Done += Used;
        return Used == Size;
    };
    if (!Take(Pending, PendingSize))
    {
        return Fail("protocol error: bytes after the reply");
    }
    while (Done < Total)
    {
        const ssize_t Read = ::read(Context->fd, ReadBuffer.data(), ReadBuffer.size());
        if (Read > 0)
        {
            if (!Take(ReadBuffer.data(), size_t(Read)))
            {
                return Fail("protocol error: bytes after the reply");
            }
            continue;
        }
        if (std::string Error = AwaitMoreBytes(Read, Deadline); !Error.empty())
        {
            return Error;
        }
    }
    if (Closing[0] != '\r' || Closing[1] != '\n')
    {
        return Fail("protocol error: a string not closed by CRLF");
    }
    Reply.bBytesHashed = true;
    Reply.BytesHash = XXH3_64bits_digest(HashState);
    return {};
}
