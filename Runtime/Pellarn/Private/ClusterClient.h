// Routing commands to the nodes of a Redis Cluster (or to one plain node).
//
// FClusterTopology is what every I/O thread shares: the known nodes, which
// node serves each of the 16384 slots, and each node's health with its
// back-off. FClusterSession is one thread's view: its own connection to
// each node it talked to, and the routine that sends a command for a key
// to the node serving the key's slot, follows MOVED and ASK redirects and
// reports what it learnt back to the topology.
//
// A node that fails (cannot connect, times out, drops the connection) is
// left alone for a back-off that doubles on every further failure; while
// it lasts, commands for its slots fail at once without touching the
// network. The tier logs, at most once per ten seconds, when it becomes
// degraded, and once when every node answers again.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HashSlot.h"
#include "RedisConnection.h"
#include "RemoteAddress.h"

struct FClusterSettings
{
    FRemoteAddress Address;
    std::string Password;
    std::chrono::milliseconds Timeout{250};
    // Passed to every connection (FRedisConnection's SplitBytes and Pool).
    size_t SplitBytes = 0;
    std::shared_ptr<FBytesPool> Pool;
    // Called on the sending thread each time a request has been written,
    // while its reply is awaited: work that need not come before the
    // request is cheapest there.
    std::function<void()> AfterSend;
};

enum class ERemoteStatus : uint8
{
    Ok,           // the node answered (the reply may still be an error reply)
    Unreachable,  // no node could be asked in time, or it is backing off
    Failed,       // the cluster refused (down, redirect loop, unknown slot)
};

class FClusterTopology
{
public:
    explicit FClusterTopology(FClusterSettings InSettings);

    const FClusterSettings& GetSettings() const { return Settings; }

    // The node serving Slot, -1 while unknown.
    int32 GetSlotOwner(int32 Slot);
    FRemoteNode GetNode(int32 Index);
    int32 FindOrAddNode(const FRemoteNode& Node);
    void SetSlotOwner(int32 Slot, int32 Node);

    // Health. A failing node backs off; the first success after a failure
    // ends its back-off. Both write the degraded and recovered lines.
    bool IsBackingOff(int32 Node);
    void ReportFailure(int32 Node, const std::string& Why);
    void ReportSuccess(int32 Node);
    bool IsDegraded();
    int32 GetNumNodes();
    int32 GetNumNodesDown();

    // The slot map: refreshed when a session claims a due refresh. A
    // refresh is due at start, after a redirect and after a failure, at
    // most every RefreshIntervalMs.
    void RequestRefresh();
    bool ClaimRefresh();
    void FinishRefresh(bool bSucceeded);
    // Nodes to ask for the slot map: the seeds first, then every other
    // node known, skipping those backing off.
    std::vector<int32> GetRefreshCandidates();
    // Applies a CLUSTER SLOTS reply that Node gave; false when malformed.
    bool ApplySlots(const FRedisReply& Reply, int32 Node);
    // Node is a plain server: it serves every slot.
    void ApplyStandalone(int32 Node);

private:
    struct FNodeState
    {
        FRemoteNode Address;
        bool bDown = false;
        FRemoteClock::time_point RetryAt{};
        std::chrono::milliseconds Backoff{0};
    };

    FClusterSettings Settings;
    std::mutex Mutex;
    std::deque<FNodeState> Nodes;
    std::array<int16, NumHashSlots> SlotOwners;
    int32 NumDown = 0;
    bool bRefreshWanted = true;
    bool bRefreshing = false;
    FRemoteClock::time_point LastRefresh{};
    // Rate limit of the degraded line; recovered follows only a logged one.
    FRemoteClock::time_point LastDegradedLog{};
    bool bDegradedLogged = false;
    bool bEverLoggedDegraded = false;
};

class FClusterSession
{
public:
    explicit FClusterSession(std::shared_ptr<FClusterTopology> InTopology);

    // Sends Command for Key to the node serving its slot and waits for the
    // reply before Deadline. Ok with the reply (MOVED and ASK are followed,
    // other error replies returned); Unreachable or Failed with Why.
    // CopyTo: see FRedisConnection::Exchange.
    ERemoteStatus Run(std::string_view Key, const FRedisCommand& Command, FRedisReply& Reply,
                      FDeadline Deadline, std::string& Why, TArray<uint8>* CopyTo = nullptr);

    // Asks one node for the slot map (or learns that it is a plain server).
    bool RefreshSlots(FDeadline Deadline);

    FClusterTopology& GetTopology() { return *Topology; }

private:
    FRedisConnection* GetConnection(int32 Node, FDeadline Deadline, std::string& Why);

    std::shared_ptr<FClusterTopology> Topology;
    std::unordered_map<int32, std::unique_ptr<FRedisConnection>> Connections;
};
