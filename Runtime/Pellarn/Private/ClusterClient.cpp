// Slot routing, redirects, slot-map refresh and node back-off of the
// remote tier's client.
#include "ClusterClient.h"

#include <algorithm>
#include <charconv>

#include "PellarnInternal.h"

namespace
{
// The wait after a node's first failure; each further failure while it stays down doubles it, up
// to MaxBackoff: 250, 500, 1000, 2000, 4000, 4000 ms.
constexpr std::chrono::milliseconds FirstBackoff{250};
constexpr std::chrono::milliseconds MaxBackoff{4000};
// Least time between the starts of two claimed refreshes, so a burst of redirects or failures does
// not make every request ask for the slot map.
constexpr std::chrono::milliseconds RefreshInterval{500};
constexpr std::chrono::seconds DegradedLogInterval{10};
// Redirects followed for one request. The loop in Run counts from 0 to 5 inclusive, so a command
// is sent at most six times.
constexpr int MaxRedirects = 5;

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; an empty host
// means the node that answered.
bool ParseRedirect(const std::string& Text, int32& Slot, FRemoteNode& Node,
                   const FRemoteNode& Answered)
{
    const size_t First = Text.find(' ');
    const size_t Second = Text.find(' ', First + 1);
    if (First == std::string::npos || Second == std::string::npos)
    {
        return false;
    }
    const std::string SlotText = Text.substr(First + 1, Second - First - 1);
    // Slot is written before its range is checked, so the caller must not use Slot or Node when
    // this returns false. The range check matters because the slot later indexes SlotOwners
    // directly.
    if (std::from_chars(SlotText.data(), SlotText.data() + SlotText.size(), Slot).ec !=
            std::errc() ||
        Slot < 0 || Slot >= NumHashSlots)
    {
        return false;
    }
    const std::string Endpoint = Text.substr(Second + 1);
    // The last colon separates the port, so a host that contains colons stays whole: "::1:6381"
    // gives host "::1" and port 6381.
    const size_t Colon = Endpoint.rfind(':');
    if (Colon == std::string::npos)
    {
        return false;
    }
    Node.Host = Colon == 0 ? Answered.Host : Endpoint.substr(0, Colon);
    const std::string PortText = Endpoint.substr(Colon + 1);
    return std::from_chars(PortText.data(), PortText.data() + PortText.size(), Node.Port).ec ==
               std::errc() &&
           Node.Port > 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// FClusterTopology
// ---------------------------------------------------------------------------

FClusterTopology::FClusterTopology(FClusterSettings InSettings) : Settings(std::move(InSettings))
{
    // -1 marks a slot whose owner is not known; Run learns the map when it meets one.
    SlotOwners.fill(-1);
    for (const FRemoteNode& Seed : Settings.Address.Seeds)
    {
        FindOrAddNode(Seed);
    }
}

// Returns an index into Nodes, or -1 while the owner is unknown. Slot must lie in [0,
// NumHashSlots), as it is not checked here.
int32 FClusterTopology::GetSlotOwner(int32 Slot)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return SlotOwners[size_t(Slot)];
}

// Returns a copy, because another thread may add a node and move the vector's storage once the
// lock is released.
FRemoteNode FClusterTopology::GetNode(int32 Index)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return Nodes[size_t(Index)].Address;
}

// Node indices are the handles that SlotOwners and each session's Connections use, so an entry
// must keep its position: nodes are only appended, and an address already present gives back its
// old index.
int32 FClusterTopology::FindOrAddNode(const FRemoteNode& Node)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    for (size_t Index = 0; Index < Nodes.size(); ++Index)
    {
        if (Nodes[Index].Address == Node)
        {
            return int32(Index);
        }
    }
    Nodes.push_back(FNodeState{Node});
    return int32(Nodes.size() - 1);
}

void FClusterTopology::SetSlotOwner(int32 Slot, int32 Node)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    SlotOwners[size_t(Slot)] = int16(Node);
}

// Turns false once RetryAt has passed even though the node is still marked down. That lets a
// request through to try it, and its result ends the back-off or lengthens it.
bool FClusterTopology::IsBackingOff(int32 Node)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    const FNodeState& State = Nodes[size_t(Node)];
    return State.bDown && FRemoteClock::now() < State.RetryAt;
}

void FClusterTopology::ReportFailure(int32 Node, const std::string& Why)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    FNodeState& State = Nodes[size_t(Node)];
    const auto Now = FRemoteClock::now();
    // bDown still holds the state before this failure here, which is how a first failure is told
    // from a repeated one; it must be set only afterwards.
    State.Backoff = State.bDown ? std::min(State.Backoff * 2, MaxBackoff) : FirstBackoff;
    State.RetryAt = Now + State.Backoff;
    // A failed node may have lost its slots to another, so the map is asked for again.
    bRefreshWanted = true;
    // NumDown counts nodes, not failures, so it changes only when a node goes from up to down;
    // ReportSuccess mirrors this.
    if (State.bDown)
    {
        return;
    }
    State.bDown = true;
    ++NumDown;
    // One warning covers a whole degraded spell, however many nodes fail in it, and warnings are
    // at least ten seconds apart, so a node that comes and goes does not flood the log.
    if (!bDegradedLogged && (!bEverLoggedDegraded || Now - LastDegradedLog >= DegradedLogInterval))
    {
        TSL_LOG(Warning, "Remote tier degraded: node %s failed (%s); its items are misses for now",
                State.Address.ToString().c_str(), Why.c_str());
        bDegradedLogged = true;
        bEverLoggedDegraded = true;
        LastDegradedLog = Now;
    }
}

void FClusterTopology::ReportSuccess(int32 Node)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    FNodeState& State = Nodes[size_t(Node)];
    if (!State.bDown)
    {
        return;
    }
    State.bDown = false;
    State.Backoff = std::chrono::milliseconds(0);
    --NumDown;
    // Recovery is logged only if the matching warning was, so a spell whose warning was held back
    // ends silently too.
    if (NumDown == 0 && bDegradedLogged)
    {
        TSL_LOG(Log, "Remote tier recovered: every node answers again");
        bDegradedLogged = false;
    }
}

bool FClusterTopology::IsDegraded()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return NumDown > 0;
}

int32 FClusterTopology::GetNumNodes()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return int32(Nodes.size());
}

int32 FClusterTopology::GetNumNodesDown()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return NumDown;
}

void FClusterTopology::RequestRefresh()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    bRefreshWanted = true;
}

// Lets one thread at a time refresh. A caller that gets true must call FinishRefresh, or
// bRefreshing stays set and no later claim succeeds.
bool FClusterTopology::ClaimRefresh()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    const auto Now = FRemoteClock::now();
    if (!bRefreshWanted || bRefreshing || Now - LastRefresh < RefreshInterval)
    {
        return false;
    }
    bRefreshing = true;
    LastRefresh = Now;
    return true;
}

void FClusterTopology::FinishRefresh(bool bSucceeded)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    bRefreshing = false;
    // After a failure the wish stays set, so a later request claims the refresh again once
    // RefreshInterval has passed.
    if (bSucceeded)
    {
        bRefreshWanted = false;
    }
}

// Leaves out nodes that are backing off, so a refresh does not spend its deadline on servers that
// failed just now.
std::vector<int32> FClusterTopology::GetRefreshCandidates()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    std::vector<int32> Candidates;
    const auto Now = FRemoteClock::now();
    for (size_t Index = 0; Index < Nodes.size(); ++Index)
    {
        if (!Nodes[Index].bDown || Now >= Nodes[Index].RetryAt)
        {
            Candidates.push_back(int32(Index));
        }
    }
    return Candidates;
}

bool FClusterTopology::ApplySlots(const FRedisReply& Reply, int32 Node)
{
    if (Reply.Type != FRedisReply::EType::Array)
    {
        return false;
    }
    // GetNode and FindOrAddNode take Mutex themselves and it is not recursive, so it can be held
    // only for the final copy.
    const FRemoteNode Answered = GetNode(Node);
    // The map is built aside and stored whole: a malformed range leaves the old owners in place,
    // though nodes added before it remain. Slots that no range covers become -1.
    std::array<int16, NumHashSlots> Owners;
    Owners.fill(-1);
    for (const FRedisReply& Range : Reply.Elements)
    {
        // [start, end, [host, port, id, ...], replicas...]
        if (Range.Type != FRedisReply::EType::Array || Range.Elements.size() < 3 ||
            Range.Elements[0].Type != FRedisReply::EType::Integer ||
            Range.Elements[1].Type != FRedisReply::EType::Integer ||
            Range.Elements[2].Type != FRedisReply::EType::Array ||
            Range.Elements[2].Elements.size() < 2 ||
            Range.Elements[2].Elements[1].Type != FRedisReply::EType::Integer)
        {
            return false;
        }
        const int64 Start = Range.Elements[0].Integer;
        const int64 End = Range.Elements[1].Integer;
        if (Start < 0 || End >= NumHashSlots || Start > End)
        {
            return false;
        }
        const FRedisReply& Master = Range.Elements[2];
        FRemoteNode Owner;
        Owner.Host = Master.Elements[0].Text;
        if (Owner.Host.empty() || Owner.Host == "?")
        {
            Owner.Host = Answered.Host;
        }
        Owner.Port = int32(Master.Elements[1].Integer);
        const int32 Index = FindOrAddNode(Owner);
        // End is inclusive in the reply, hence the + 1: a range of 0 to 5460 fills 5461 slots.
        std::fill(Owners.begin() + Start, Owners.begin() + End + 1, int16(Index));
    }
    std::lock_guard<std::mutex> Guard(Mutex);
    SlotOwners = Owners;
    return true;
}

// Gives every slot to one node, so the routing in Run works unchanged against a server without
// cluster support.
void FClusterTopology::ApplyStandalone(int32 Node)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    SlotOwners.fill(int16(Node));
}

// ---------------------------------------------------------------------------
// FClusterSession
// ---------------------------------------------------------------------------

FClusterSession::FClusterSession(std::shared_ptr<FClusterTopology> InTopology)
    : Topology(std::move(InTopology))
{
}

// Connects on first use and again whenever the connection was lost. The session keeps ownership of
// the returned pointer. Null means the connection failed, with the reason in Why and the failure
// already reported, so callers must not report it again.
FRedisConnection* FClusterSession::GetConnection(int32 Node, FDeadline Deadline, std::string& Why)
{
    std::unique_ptr<FRedisConnection>& Connection = Connections[Node];
    if (!Connection)
    {
        Connection = std::make_unique<FRedisConnection>(Topology->GetSettings().SplitBytes,
                                                        Topology->GetSettings().Pool,
                                                        Topology->GetSettings().AfterSend);
    }
    if (!Connection->IsConnected())
    {
        // A connection gets the whole timeout even when the request that
        // needs it has little left: otherwise a busy queue would starve
        // reconnecting.
        const FDeadline ConnectBy =
            std::max(Deadline, FRemoteClock::now() + Topology->GetSettings().Timeout);
        Why = Connection->Connect(Topology->GetNode(Node), Topology->GetSettings().Password,
                                  ConnectBy);
        if (!Why.empty())
        {
            Topology->ReportFailure(Node, Why);
            return nullptr;
        }
    }
    return Connection.get();
}

// Asks the candidates in turn until one gives a usable map. False means that none did or that the
// deadline passed; the owners are then as they were.
bool FClusterSession::RefreshSlots(FDeadline Deadline)
{
    for (const int32 Node : Topology->GetRefreshCandidates())
    {
        if (FRemoteClock::now() >= Deadline)
        {
            return false;
        }
        std::string Why;
        FRedisConnection* Connection = GetConnection(Node, Deadline, Why);
        if (Connection == nullptr)
        {
            continue;
        }
        FRedisReply Reply;
        Why = Connection->Exchange({"CLUSTER", "SLOTS"}, Reply, Deadline);
        if (!Why.empty())
        {
            Topology->ReportFailure(Node, Why);
            continue;
        }
        // Any reply, even an error, proves that the node is up, so its back-off ends before the
        // content is judged.
        Topology->ReportSuccess(Node);
        if (Reply.IsError())
        {
            // A plain server (cluster support disabled) serves every key.
            if (Reply.Text.find("cluster support disabled") != std::string::npos)
            {
                Topology->ApplyStandalone(Node);
                return true;
            }
            continue;
        }
        if (Topology->ApplySlots(Reply, Node))
        {
            return true;
        }
    }
    return false;
}

// Ok means that a node answered, not that the command succeeded: an error reply other than a
// redirect is also returned as Ok, so the caller must look at Reply. Unreachable covers an unknown
// owner, a back-off and a failed connection or exchange; Failed covers a malformed redirect or too
// many of them.
ERemoteStatus FClusterSession::Run(std::string_view Key, const FRedisCommand& Command,
                                   FRedisReply& Reply, FDeadline Deadline, std::string& Why,
                                   TArray<uint8>* CopyTo)
{
    const int32 Slot = GetHashSlot(Key);
    // The request that wins the claim refreshes on its own thread and within its own deadline,
    // while the others go on with the map they have.
    if (Topology->ClaimRefresh())
    {
        Topology->FinishRefresh(RefreshSlots(Deadline));
    }
    int32 Node = Topology->GetSlotOwner(Slot);
    if (Node < 0)
    {
        // Not known yet (the first requests of every thread race the first
        // refresh): learn the map now rather than fail the request.
        RefreshSlots(Deadline);
        Node = Topology->GetSlotOwner(Slot);
    }
    if (Node < 0)
    {
        Why = "no node is known to serve slot " + std::to_string(Slot);
        Topology->RequestRefresh();
        return ERemoteStatus::Unreachable;
    }

    bool bAsking = false;
    for (int Redirect = 0; Redirect <= MaxRedirects; ++Redirect)
    {
        // Fails at once instead of waiting, and reports no failure, so requests turned away here
        // do not lengthen the back-off. Redirect targets are checked too, as this runs on every
        // pass.
        if (Topology->IsBackingOff(Node))
        {
            Why = "node " + Topology->GetNode(Node).ToString() + " is backing off";
            return ERemoteStatus::Unreachable;
        }
        FRedisConnection* Connection = GetConnection(Node, Deadline, Why);
        if (Connection == nullptr)
        {
            return ERemoteStatus::Unreachable;
        }
        if (bAsking)
        {
            std::vector<FRedisReply> Replies;
            // ASKING holds only for the next command on the same connection, so both go out in one
            // exchange. Replies[0] answers ASKING and Replies[1] the command itself.
            Why = Connection->Exchange({FRedisCommand{"ASKING"}, Command}, Replies, Deadline,
                                       CopyTo);
            if (Why.empty())
            {
                Reply = std::move(Replies[1]);
            }
        }
        else
        {
            Why = Connection->Exchange(Command, Reply, Deadline, CopyTo);
        }
        if (!Why.empty())
        {
            Topology->ReportFailure(Node, Why);
            return ERemoteStatus::Unreachable;
        }
        Topology->ReportSuccess(Node);
        if (!Reply.IsError())
        {
            return ERemoteStatus::Ok;
        }

        const bool bMoved = Reply.Text.starts_with("MOVED ");
        const bool bAsk = Reply.Text.starts_with("ASK ");
        if (!bMoved && !bAsk)
        {
            return ERemoteStatus::Ok;
        }
        int32 RedirectSlot = 0;
        FRemoteNode Target;
        if (!ParseRedirect(Reply.Text, RedirectSlot, Target, Topology->GetNode(Node)))
        {
            Why = "malformed redirect: " + Reply.Text;
            return ERemoteStatus::Failed;
        }
        // A redirect may name a node that no seed or slot map has mentioned yet; it is added here
        // and gets a connection on the next pass.
        const int32 TargetNode = Topology->FindOrAddNode(Target);
        if (bMoved)
        {
            // The slot has a new owner for good: remember it now and learn
            // the rest of the new layout soon.
            Topology->SetSlotOwner(RedirectSlot, TargetNode);
            Topology->RequestRefresh();
        }
        Node = TargetNode;
        // ASK applies to this one request while a slot is being moved, so SlotOwners is left alone
        // and later requests still start at the old owner. A MOVED that follows an ASK clears the
        // flag again.
        bAsking = bAsk;
    }
    Why = "too many redirects for slot " + std::to_string(Slot);
    return ERemoteStatus::Failed;
}
