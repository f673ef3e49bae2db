// stat --remote: the shared remote tier's own state, asked of its nodes
// directly, without a cache and without moving any value.
//
// The nodes are learnt from the seeds (CLUSTER SLOTS; a plain server is its
// own only node). Every node that serves slots is asked for the keys under
// the namespace (SCAN with a pattern that matches item keys only) and for
// the length of each (STRLEN, pipelined): so the report costs a few bytes
// per key, however large the values. The directory's items are then looked
// up among those keys.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"

#if PELLARN_TOOL_HAS_REMOTE_TIER
#include <hiredis/hiredis.h>

#include "RemoteAddress.h"
#include "RemoteTier.h"
#include "RemoteValueFormat.h"
#endif

namespace PellarnTool
{
#if !PELLARN_TOOL_HAS_REMOTE_TIER
void PrintRemoteTierState(const FToolOptions& Options, const FTableContents*)
{
    PrintResult("Remote tier      unavailable: this build has no Redis client (%s)",
                Options.Remote->c_str());
}
#else
namespace
{
constexpr int TimeoutMs = 2000;

struct FReplyDeleter
{
    void operator()(redisReply* Reply) const { freeReplyObject(Reply); }
};
using FReply = std::unique_ptr<redisReply, FReplyDeleter>;

struct FContextDeleter
{
    void operator()(redisContext* Context) const { redisFree(Context); }
};
using FContext = std::unique_ptr<redisContext, FContextDeleter>;

// A blocking connection with a bound on every exchange; empty Why when up.
FContext Connect(const FRemoteNode& Node, std::string& Why)
{
    const timeval Timeout{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    FContext Context(redisConnectWithTimeout(Node.Host.c_str(), Node.Port, Timeout));
    if (!Context || Context->err)
    {
        Why = Context ? Context->errstr : "cannot make a connection";
        return nullptr;
    }
    redisSetTimeout(Context.get(), Timeout);
    if (const char* Password = std::getenv("PELLARN_REMOTE_PASSWORD"); Password && *Password)
    {
        FReply Reply(static_cast<redisReply*>(redisCommand(Context.get(), "AUTH %s", Password)));
        if (!Reply || Reply->type == REDIS_REPLY_ERROR)
        {
            Why = Reply ? std::string(Reply->str, Reply->len) : Context->errstr;
            return nullptr;
        }
    }
    return Context;
}

FReply Command(redisContext& Context, std::string& Why, const char* Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    FReply Reply(static_cast<redisReply*>(redisvCommand(&Context, Format, Arguments)));
    va_end(Arguments);
    if (!Reply)
    {
        Why = Context.errstr;
    }
    else if (Reply->type == REDIS_REPLY_ERROR)
    {
        Why = std::string(Reply->str, Reply->len);
    }
    return Reply;
}

// The nodes serving slots, learnt from the first seed that answers; the
// seeds themselves when none does (each then reported down).
std::vector<FRemoteNode> FindNodes(const FRemoteAddress& Address,
                                   std::map<std::string, std::string>& Down)
{
    for (const FRemoteNode& Seed : Address.Seeds)
    {
        std::string Why;
        FContext Context = Connect(Seed, Why);
        if (!Context)
        {
            Down[Seed.ToString()] = Why;
            continue;
        }
        FReply Slots = Command(*Context, Why, "CLUSTER SLOTS");
        if (!Slots)
        {
            Down[Seed.ToString()] = Why;
            continue;
        }
        if (Slots->type == REDIS_REPLY_ERROR)
        {
            // A plain server serves every key itself.
            return {Seed};
        }
        std::vector<FRemoteNode> Nodes;
        for (size_t Range = 0; Slots->type == REDIS_REPLY_ARRAY && Range < Slots->elements; ++Range)
        {
            const redisReply* Element = Slots->element[Range];
            if (Element->type != REDIS_REPLY_ARRAY || Element->elements < 3 ||
                Element->element[2]->type != REDIS_REPLY_ARRAY ||
                Element->element[2]->elements < 2)
            {
                continue;
            }
            const redisReply* Master = Element->element[2];
            FRemoteNode Node{std::string(Master->element[0]->str, Master->element[0]->len),
                             int32(Master->element[1]->integer)};
            if (Node.Host.empty())
            {
                Node.Host = Seed.Host;
            }
            if (std::find(Nodes.begin(), Nodes.end(), Node) == Nodes.end())
            {
                Nodes.push_back(Node);
            }
        }
        if (!Nodes.empty())
        {
            Down.erase(Seed.ToString());
            return Nodes;
        }
        Down[Seed.ToString()] = "no slots served";
    }
    return Address.Seeds;
}

// SCAN pattern of the item keys under Namespace: the namespace with glob
// characters escaped, then the 40 hex digits of a key.
std::string KeyPattern(const std::string& Namespace)
{
    std::string Pattern;
    for (const char Character : Namespace)
    {
        if (Character == '*' || Character == '?' || Character == '[' || Character == ']' ||
            Character == '\\')
        {
            Pattern += '\\';
        }
        Pattern += Character;
    }
    if (!Namespace.empty())
    {
        Pattern += ':';
    }
    for (int Digit = 0; Digit < 40; ++Digit)
    {
        Pattern += "[0-9A-Fa-f]";
    }
    return Pattern;
}

// What Keys values of ValueBytes in all hold besides their headers.
int64 ItemBytesOf(int64 Keys, int64 ValueBytes)
{
    return ValueBytes - Keys * int64(RemoteValueHeaderSize);
}

struct FNodeState
{
    std::string Why;  // empty while it answers
    int64 Keys = 0;
    int64 ValueBytes = 0;
};

// Every item key under the namespace on Node, with its value's length.
FNodeState Survey(redisContext& Context, const std::string& Pattern,
                  std::map<std::string, int64>& Lengths)
{
    FNodeState State;
    std::string Cursor = "0";
    do
    {
        FReply Page = Command(Context, State.Why, "SCAN %s MATCH %b COUNT 1000", Cursor.c_str(),
                              Pattern.data(), Pattern.size());
        if (!State.Why.empty())
        {
            return State;
        }
        if (Page->type != REDIS_REPLY_ARRAY || Page->elements != 2 ||
            Page->element[1]->type != REDIS_REPLY_ARRAY)
        {
            State.Why = "SCAN gave an unexpected reply";
            return State;
        }
        Cursor.assign(Page->element[0]->str, Page->element[0]->len);
        const redisReply* Names = Page->element[1];
        for (size_t Index = 0; Index < Names->elements; ++Index)
        {
            redisAppendCommand(&Context, "STRLEN %b", Names->element[Index]->str,
                               Names->element[Index]->len);
        }
        for (size_t Index = 0; Index < Names->elements; ++Index)
        {
            void* Raw = nullptr;
            if (redisGetReply(&Context, &Raw) != REDIS_OK)
            {
                State.Why = Context.errstr;
                return State;
            }
            FReply Length(static_cast<redisReply*>(Raw));
            if (Length->type != REDIS_REPLY_INTEGER || Length->integer == 0)
            {
                continue;  // gone since the page was read, or not a string
            }
            ++State.Keys;
            State.ValueBytes += Length->integer;
            Lengths[std::string(Names->element[Index]->str, Names->element[Index]->len)] =
                Length->integer;
        }
    } while (Cursor != "0");
    return State;
}
}  // namespace

void PrintRemoteTierState(const FToolOptions& Options, const FTableContents* Table)
{
    FRemoteAddress Address;
    if (const std::string Error = ParseRemoteAddress(*Options.Remote, Address); !Error.empty())
    {
        PrintResult("Remote tier      not an address: %s (%s)", Error.c_str(),
                    Options.Remote->c_str());
        return;
    }
    std::map<std::string, std::string> Down;
    const std::vector<FRemoteNode> Nodes = FindNodes(Address, Down);
    const std::string Pattern = KeyPattern(Address.Namespace);
    std::map<std::string, int64> Lengths;
    PrintResult("Remote tier      %s", Options.Remote->c_str());
    int32 Answering = 0;
    int64 Keys = 0;
    int64 ValueBytes = 0;
    for (const FRemoteNode& Node : Nodes)
    {
        FNodeState State;
        if (const auto It = Down.find(Node.ToString()); It != Down.end())
        {
            State.Why = It->second;
        }
        else if (FContext Context = Connect(Node, State.Why))
        {
            State = Survey(*Context, Pattern, Lengths);
        }
        if (!State.Why.empty())
        {
            PrintResult("  node %-21s down: %s", Node.ToString().c_str(), State.Why.c_str());
            continue;
        }
        ++Answering;
        Keys += State.Keys;
        ValueBytes += State.ValueBytes;
        PrintResult("  node %-21s up, %lld items, %s", Node.ToString().c_str(),
                    static_cast<long long>(State.Keys),
                    FormatBytes(ItemBytesOf(State.Keys, State.ValueBytes)).c_str());
    }
    const int64 ItemBytes = ItemBytesOf(Keys, ValueBytes);
    PrintResult("Remote tier      %lld items, %s, on %d of %zu nodes answering%s%s%s",
                static_cast<long long>(Keys), FormatBytes(ItemBytes).c_str(), Answering,
                Nodes.size(), Address.Namespace.empty() ? "" : " (namespace \"",
                Address.Namespace.c_str(), Address.Namespace.empty() ? "" : "\")");

    int32 Held = 0;
    int32 OtherSize = 0;
    const int32 Total = Table ? Table->Entries.Num() : 0;
    if (Table)
    {
        for (const auto& Element : Table->Entries)
        {
            const auto It = Lengths.find(GetRemoteKeyName(Address.Namespace, Element.Key));
            if (It == Lengths.end())
            {
                continue;
            }
            ++Held;
            OtherSize += It->second != int64(Element.Value.TotalSize + RemoteValueHeaderSize);
        }
        PrintResult("Remote tier      %d of %d items held", Held, Total);
        if (OtherSize > 0)
        {
            PrintResult("                 %d of them of another size than here", OtherSize);
        }
    }
    // In the form of a cache's counters: this look found Held of the
    // directory's items, and moved no item bytes either way.
    PrintResult("Remote tier: %d hits, %d misses, %zu errors, 0 offers stored, 0 offers dropped, "
                "0 bytes in, 0 bytes out",
                Held, Total - Held, Nodes.size() - size_t(Answering));
}
#endif
}  // namespace PellarnTool
