// The tree behind FRunList: a treap over the leaves, ordered by position,
// where each node's priority is random and a parent's is at least its
// children's, which keeps the expected depth logarithmic in the number of
// leaves whatever the runs are. Nodes live in one array and refer to each
// other by index; freed slots are reused. A node's counts cover its subtree,
// so a position is found by descending and a subtree's shortest run says
// which side holds the first run shorter than a length.
#include "RunList.h"

#include <limits>

#include "Core/Check.h"

// The cost is one descent to the leaf, expected logarithmic in the number of leaves, plus an index
// into its array. The reference points into that leaf, so it holds only until the list next
// changes.
const FBlockRange& FRunList::operator[](size_t Position) const
{
    TSL_CHECK(Position < size());
    size_t LeafStart = 0;
    const int32 Node = LeafAt(Position, LeafStart);
    return Nodes[size_t(Node)].Runs[Position - LeafStart];
}

// Root must go back to None together with the node array, since size() and empty() read it and
// would otherwise index a node that is gone.
void FRunList::clear()
{
    Nodes.clear();
    FreeNodes.clear();
    Root = None;
    Ascents = 0;
    // A list that keeps its lookup by start keeps it through being emptied
    // or refilled.
    Starts.Clear();
}

// An empty array gives the largest int32, which leaves any later minimum unchanged.
int32 FRunList::ShortestOf(const TArray<FBlockRange>& Runs)
{
    int32 Shortest = std::numeric_limits<int32>::max();
    for (const FBlockRange& Run : Runs)
    {
        Shortest = std::min(Shortest, Run.NumBlocks);
    }
    return Shortest;
}

// The new node is not linked to anything: the caller places it with AttachLeaf. Growing Nodes can
// move every node, so no FNode reference taken before this call may be used after it.
int32 FRunList::NewNode(TArray<FBlockRange> Runs, bool bMoved)
{
    // xorshift32: cheap, and any fixed sequence keeps the tree balanced in
    // expectation, since the runs do not depend on it.
    Seed ^= Seed << 13;
    Seed ^= Seed >> 17;
    Seed ^= Seed << 5;
    int32 Index;
    if (!FreeNodes.empty())
    {
        Index = FreeNodes.back();
        FreeNodes.pop_back();
    }
    else
    {
        Index = static_cast<int32>(Nodes.size());
        Nodes.emplace_back();
    }
    FNode& Node = Nodes[size_t(Index)];
    // A reused slot starts from default links and counts, as a fresh one does.
    Node = FNode();
    Node.Runs = std::move(Runs);
    // A leaf never outgrows this, so its runs never move in memory, and no
    // freed buffer of a growing leaf is left for the heap to scatter other
    // small allocations into.
    Node.Runs.reserve(MostPerLeaf + 1);
    Node.LeafShortest = ShortestOf(Node.Runs);
    Node.Count = static_cast<int32>(Node.Runs.size());
    Node.Shortest = Node.LeafShortest;
    Node.Priority = Seed;
    if (bStartLookup)
    {
        for (const FBlockRange& Run : Node.Runs)
        {
            // Moved runs are already counted in the lookup, so only their leaf changes; adding
            // them again would make a single run look like several with the same start.
            if (bMoved)
            {
                MoveStart(Run.StartBlock, Index);
            }
            else
            {
                AddStart(Run.StartBlock, Index);
            }
        }
    }
    return Index;
}

// The node must already be out of the tree, since nothing here unlinks it. Resetting the slot also
// drops its runs while it waits for reuse.
void FRunList::FreeNode(int32 Index)
{
    Nodes[size_t(Index)] = FNode();
    FreeNodes.push_back(Index);
}

// Recomputes the subtree figures from the node's own runs and its direct children, so LeafShortest
// and both children must be right beforehand. It also points the children back at this node, which
// is how Merge and Split keep Parent links correct below their roots.
void FRunList::Update(int32 Index)
{
    FNode& Node = Nodes[size_t(Index)];
    Node.Count = static_cast<int32>(Node.Runs.size());
    Node.Shortest = Node.LeafShortest;
    for (const int32 Child : {Node.Left, Node.Right})
    {
        if (Child != None)
        {
            FNode& ChildNode = Nodes[size_t(Child)];
            ChildNode.Parent = Index;
            Node.Count += ChildNode.Count;
            Node.Shortest = std::min(Node.Shortest, ChildNode.Shortest);
        }
    }
}

// Goes from the changed leaf up to the root, so each step reads a child that has just been
// recomputed. The root's Parent must be None for the walk to end.
void FRunList::UpdateUpwards(int32 Index)
{
    for (; Index != None; Index = Nodes[size_t(Index)].Parent)
    {
        Update(Index);
    }
}

// Every run of Left comes before every run of Right in the result. The root with the higher
// priority stays on top and the other tree is merged into its facing side, which keeps both the
// list order and the heap order. The returned root's own Parent is left as it was, for the caller
// to set.
int32 FRunList::Merge(int32 Left, int32 Right)
{
    if (Left == None)
    {
        return Right;
    }
    if (Right == None)
    {
        return Left;
    }
    if (Nodes[size_t(Left)].Priority >= Nodes[size_t(Right)].Priority)
    {
        const int32 Merged = Merge(Nodes[size_t(Left)].Right, Right);
        Nodes[size_t(Left)].Right = Merged;
        Update(Left);
        return Left;
    }
    const int32 Merged = Merge(Left, Nodes[size_t(Right)].Left);
    Nodes[size_t(Right)].Left = Merged;
    Update(Right);
    return Right;
}

// With 100 runs in the left subtree and 50 in this node, a Count of 100 sends the node to the
// right part, and 150 sends it to the left part and goes on in its right subtree with 0. A Count
// of 120 would cut through the leaf and fails the check. Parent links of the two resulting roots
// may be stale.
void FRunList::Split(int32 Tree, size_t Count, int32& Left, int32& Right)
{
    if (Tree == None)
    {
        Left = None;
        Right = None;
        return;
    }
    const size_t LeftCount = size_t(CountOf(Nodes[size_t(Tree)].Left));
    int32 Rest = None;
    if (Count <= LeftCount)
    {
        Split(Nodes[size_t(Tree)].Left, Count, Left, Rest);
        Nodes[size_t(Tree)].Left = Rest;
        Update(Tree);
        Right = Tree;
        return;
    }
    const size_t Through = LeftCount + Nodes[size_t(Tree)].Runs.size();
    TSL_CHECK(Count >= Through);
    Split(Nodes[size_t(Tree)].Right, Count - Through, Rest, Right);
    Nodes[size_t(Tree)].Right = Rest;
    Update(Tree);
    Left = Tree;
}

// Needs a list that is not empty and a Position below its size. With 100 runs to the left of a
// node that holds 50, Position 120 becomes 20 after the left subtree is skipped, so this node is
// the answer and LeafStart is 100.
int32 FRunList::LeafAt(size_t Position, size_t& LeafStart) const
{
    LeafStart = 0;
    int32 Index = Root;
    for (;;)
    {
        const FNode& Node = Nodes[size_t(Index)];
        const size_t LeftCount = size_t(CountOf(Node.Left));
        if (Position < LeftCount)
        {
            Index = Node.Left;
            continue;
        }
        Position -= LeftCount;
        LeafStart += LeftCount;
        if (Position < Node.Runs.size())
        {
            return Index;
        }
        Position -= Node.Runs.size();
        LeafStart += Node.Runs.size();
        Index = Node.Right;
        TSL_CHECK(Index != None);
    }
}

// The reverse of LeafAt, climbing by Parent links. Each time the path comes up from a right child,
// the parent's left subtree and its own runs lie before the leaf. A leaf with 10 runs to its left,
// under a parent with 100 to the left and 50 of its own, starts at 160.
size_t FRunList::LeafStartOf(int32 Index) const
{
    size_t Start = size_t(CountOf(Nodes[size_t(Index)].Left));
    for (int32 Parent = Nodes[size_t(Index)].Parent; Parent != None;
         Index = Parent, Parent = Nodes[size_t(Parent)].Parent)
    {
        if (Nodes[size_t(Parent)].Right == Index)
        {
            Start +=
                size_t(CountOf(Nodes[size_t(Parent)].Left)) + Nodes[size_t(Parent)].Runs.size();
        }
    }
    return Start;
}

// Cuts the tree before and after the leaf, then joins the outer parts. LeafStart must be the first
// position of a leaf, and the counts must be current, since Split finds its way by them.
int32 FRunList::DetachLeaf(size_t LeafStart)
{
    int32 Left = None;
    int32 Rest = None;
    Split(Root, LeafStart, Left, Rest);
    TSL_CHECK(Rest != None);
    const size_t LeafRuns = Nodes[size_t(Leftmost(Rest))].Runs.size();
    int32 Leaf = None;
    int32 Right = None;
    Split(Rest, LeafRuns, Leaf, Right);
    TSL_CHECK(Nodes[size_t(Leaf)].Left == None && Nodes[size_t(Leaf)].Right == None);
    Nodes[size_t(Leaf)].Parent = None;
    Root = Merge(Left, Right);
    if (Root != None)
    {
        // The new root may still name a parent from before the cut, which would lead Successor and
        // UpdateUpwards out of the tree.
        Nodes[size_t(Root)].Parent = None;
    }
    return Leaf;
}

// LeafStart must fall between two leaves or at either end of the list. On an empty tree both parts
// are None and the leaf becomes the root.
void FRunList::AttachLeaf(int32 Leaf, size_t LeafStart)
{
    int32 Left = None;
    int32 Right = None;
    Split(Root, LeafStart, Left, Right);
    Root = Merge(Merge(Left, Leaf), Right);
    Nodes[size_t(Root)].Parent = None;
}

// Appending is Position == size(). Ascents is adjusted first, while the neighbours can still be
// read at their old positions: putting 9 blocks between 8 and 5 adds one ascent, and putting 6
// there adds none.
void FRunList::Insert(size_t Position, const FBlockRange& Run)
{
    TSL_CHECK(Position <= size());
    // The neighbours Run comes between stop being neighbours.
    const FBlockRange* Before = Position > 0 ? &(*this)[Position - 1] : nullptr;
    const FBlockRange* After = Position < size() ? &(*this)[Position] : nullptr;
    Ascents -= (Before && After && Before->NumBlocks < After->NumBlocks) ? 1 : 0;
    Ascents += (Before && Before->NumBlocks < Run.NumBlocks) ? 1 : 0;
    Ascents += (After && Run.NumBlocks < After->NumBlocks) ? 1 : 0;
    // NewNode enters the run's start in the lookup itself, so this path must not call AddStart as
    // well.
    if (Root == None)
    {
        AttachLeaf(NewNode({Run}), 0);
        return;
    }
    // The end of the list belongs to the last leaf; every other position to
    // the leaf that holds the run now there.
    size_t LeafStart = 0;
    const int32 Leaf = LeafAt(Position == size() ? Position - 1 : Position, LeafStart);
    FNode& Node = Nodes[size_t(Leaf)];
    Node.Runs.insert(Node.Runs.begin() + static_cast<ptrdiff_t>(Position - LeafStart), Run);
    // A new run can only lower the minimum, so the leaf need not be scanned.
    Node.LeafShortest = std::min(Node.LeafShortest, Run.NumBlocks);
    if (bStartLookup)
    {
        AddStart(Run.StartBlock, Leaf);
    }
    // Rebalance splits the tree by its counts, so they must include the new run first.
    UpdateUpwards(Leaf);
    Rebalance(Leaf, LeafStart);
}

// Taking 3 out of 8, 3, 5 drops the ascent from 3 to 5 and adds none, since 8 is not below 5.
FBlockRange FRunList::RemoveAt(size_t Position)
{
    TSL_CHECK(Position < size());
    {
        // The run's neighbours become each other's.
        const FBlockRange& Run = (*this)[Position];
        const FBlockRange* Before = Position > 0 ? &(*this)[Position - 1] : nullptr;
        const FBlockRange* After = Position + 1 < size() ? &(*this)[Position + 1] : nullptr;
        Ascents -= (Before && Before->NumBlocks < Run.NumBlocks) ? 1 : 0;
        Ascents -= (After && Run.NumBlocks < After->NumBlocks) ? 1 : 0;
        Ascents += (Before && After && Before->NumBlocks < After->NumBlocks) ? 1 : 0;
    }
    size_t LeafStart = 0;
    const int32 Leaf = LeafAt(Position, LeafStart);
    // A copy, because the erase below overwrites or ends the element.
    const FBlockRange Run = Nodes[size_t(Leaf)].Runs[Position - LeafStart];
    if (bStartLookup)
    {
        RemoveStart(Run.StartBlock);
    }
    // A leaf with a single run leaves the tree whole, so no empty leaf stays behind for the walks
    // and iterators to stop on.
    if (Nodes[size_t(Leaf)].Runs.size() == 1)
    {
        FreeNode(DetachLeaf(LeafStart));
        if (Root == None)
        {
            // Nothing is left to point at the slots.
            Nodes.clear();
            FreeNodes.clear();
        }
        return Run;
    }
    FNode& Node = Nodes[size_t(Leaf)];
    Node.Runs.erase(Node.Runs.begin() + static_cast<ptrdiff_t>(Position - LeafStart));
    // Only losing a run as short as the minimum can raise it; otherwise the scan is skipped.
    if (Run.NumBlocks == Node.LeafShortest)
    {
        Node.LeafShortest = ShortestOf(Node.Runs);
    }
    UpdateUpwards(Leaf);
    Rebalance(Leaf, LeafStart);
    return Run;
}

// Expects counts that are current up to the root. Both steps can happen in one call: a leaf of 31
// runs that takes in a next leaf of 250 has 281, and is then split into 140 and 141.
void FRunList::Rebalance(int32 Leaf, size_t LeafStart)
{
    // Too short: take in the next leaf whole (the last leaf may stay short).
    if (Nodes[size_t(Leaf)].Runs.size() < LeastPerLeaf)
    {
        const int32 Next = Successor(Leaf);
        if (Next != None)
        {
            const int32 Taken = DetachLeaf(LeafStart + Nodes[size_t(Leaf)].Runs.size());
            TSL_CHECK(Taken == Next);
            FNode& Node = Nodes[size_t(Leaf)];
            for (const FBlockRange& Run : Nodes[size_t(Taken)].Runs)
            {
                Node.Runs.push_back(Run);
                if (bStartLookup)
                {
                    MoveStart(Run.StartBlock, Leaf);
                }
            }
            Node.LeafShortest = std::min(Node.LeafShortest, Nodes[size_t(Taken)].LeafShortest);
            FreeNode(Taken);
            // The second step attaches a leaf by position, so the counts must include the runs
            // taken in.
            UpdateUpwards(Leaf);
        }
    }
    // Too long: the second half becomes a leaf of its own.
    if (Nodes[size_t(Leaf)].Runs.size() > MostPerLeaf)
    {
        FNode& Node = Nodes[size_t(Leaf)];
        const size_t Half = Node.Runs.size() / 2;
        TArray<FBlockRange> Second(Node.Runs.begin() + static_cast<ptrdiff_t>(Half),
                                   Node.Runs.end());
        Node.Runs.resize(Half);
        Node.LeafShortest = ShortestOf(Node.Runs);
        // The counts must show the shortened leaf before AttachLeaf cuts right after it; with the
        // old ones, LeafStart + Half would fall inside a leaf. Node is not used past this point
        // because NewNode may move it.
        UpdateUpwards(Leaf);
        AttachLeaf(NewNode(std::move(Second), true), LeafStart + Half);
    }
}

// For 8, 5, 7, 3 and NumBlocks 6 the answer is 1. The root's minimum settles first whether such a
// run exists, so the descent cannot end without one.
size_t FRunList::FirstShorterThan(int32 NumBlocks) const
{
    if (Root == None || Nodes[size_t(Root)].Shortest >= NumBlocks)
    {
        return size();
    }
    size_t Before = 0;
    int32 Index = Root;
    for (;;)
    {
        const FNode& Node = Nodes[size_t(Index)];
        // The left subtree holds the earlier positions, so it is taken whenever it has a match;
        // only then come this node's runs, then the right subtree.
        if (Node.Left != None && Nodes[size_t(Node.Left)].Shortest < NumBlocks)
        {
            Index = Node.Left;
            continue;
        }
        Before += size_t(CountOf(Node.Left));
        if (Node.LeafShortest < NumBlocks)
        {
            for (size_t Offset = 0; Offset < Node.Runs.size(); ++Offset)
            {
                if (Node.Runs[Offset].NumBlocks < NumBlocks)
                {
                    return Before + Offset;
                }
            }
            TSL_CHECK(!"a leaf holds its shortest run");
        }
        Before += Node.Runs.size();
        Index = Node.Right;
        TSL_CHECK(Index != None);
    }
}

// Builds the lookup with one walk over the whole list. Later calls return at once, as the flag is
// not reset by clear().
void FRunList::KeepStartLookup()
{
    if (bStartLookup)
    {
        return;
    }
    Starts.Clear();
    // Room for all the runs at once, so the loop below never rehashes.
    Starts.Reserve(size());
    bStartLookup = true;
    for (int32 Node = Leftmost(Root); Node != None; Node = Successor(Node))
    {
        for (const FBlockRange& Run : Nodes[size_t(Node)].Runs)
        {
            AddStart(Run.StartBlock, Node);
        }
    }
}

// Not const, since it may build the lookup and record a leaf it had to search for. When the leaf
// is known, the cost is a scan of that leaf and a climb to the root.
size_t FRunList::FindByStart(int32 StartBlock)
{
    KeepStartLookup();
    FStartSlot* Found = Starts.Find(StartBlock);
    if (Found == nullptr)
    {
        return NoPosition;
    }
    FStartSlot& Slot = *Found;
    if (Slot.Runs == 1 && Slot.Node != None)
    {
        const FNode& Node = Nodes[size_t(Slot.Node)];
        for (size_t Offset = 0; Offset < Node.Runs.size(); ++Offset)
        {
            if (Node.Runs[Offset].StartBlock == StartBlock)
            {
                return LeafStartOf(Slot.Node) + Offset;
            }
        }
        TSL_CHECK(!"a start's leaf holds its run");
    }
    // Several runs share the start (no valid table has that), or the leaf
    // of the one left is not known: the walk finds the first.
    int32 Node = None;
    const size_t Position = WalkToStart(StartBlock, Node);
    // With one run left, the leaf found here is its leaf, so the next lookup skips the walk. With
    // several, none is recorded.
    if (Slot.Runs == 1)
    {
        Slot.Node = Node;
    }
    return Position;
}

// A linear walk from the front. Node ends as the leaf of the run found, or None when there is
// none.
size_t FRunList::WalkToStart(int32 StartBlock, int32& Node) const
{
    size_t Position = 0;
    for (Node = Leftmost(Root); Node != None; Node = Successor(Node))
    {
        for (const FBlockRange& Run : Nodes[size_t(Node)].Runs)
        {
            if (Run.StartBlock == StartBlock)
            {
                return Position;
            }
            ++Position;
        }
    }
    return NoPosition;
}

// The second run with the same start clears the recorded leaf, because one leaf can no longer say
// which run comes first.
void FRunList::AddStart(int32 StartBlock, int32 Node)
{
    FStartSlot& Slot = Starts.FindOrAdd(StartBlock);
    ++Slot.Runs;
    Slot.Node = Slot.Runs == 1 ? Node : None;
}

// The number of runs stays the same. Where several share the start no leaf is recorded, so there
// is nothing to change.
void FRunList::MoveStart(int32 StartBlock, int32 Node)
{
    FStartSlot* Found = Starts.Find(StartBlock);
    TSL_CHECK(Found != nullptr);
    if (Found->Runs == 1)
    {
        Found->Node = Node;
    }
}

// Must be called once for each run that leaves the list, and the start must be present.
void FRunList::RemoveStart(int32 StartBlock)
{
    FStartSlot* Found = Starts.Find(StartBlock);
    TSL_CHECK(Found != nullptr);
    if (--Found->Runs == 0)
    {
        Starts.Erase(StartBlock);
    }
    else
    {
        // Which of the runs is left is found by the next lookup.
        Found->Node = None;
    }
}

// The mask works only because the number of entries is a power of two, and the table must not be
// empty. The shift mixes the product's high bits into the low ones that the mask keeps.
size_t FRunList::FStartTable::Probe(int32 StartBlock) const
{
    const uint32 Hash = uint32(StartBlock) * 0x9e3779b1u;
    return size_t(Hash ^ (Hash >> 15)) & (Entries.size() - 1);
}

// Erased entries are passed over, since the start may have been placed beyond them; only an empty
// one proves it absent. The pointer holds until the table is next rehashed or cleared.
FRunList::FStartSlot* FRunList::FStartTable::Find(int32 StartBlock)
{
    if (Entries.empty())
    {
        return nullptr;
    }
    const size_t Mask = Entries.size() - 1;
    for (size_t Index = Probe(StartBlock);; Index = (Index + 1) & Mask)
    {
        FEntry& Entry = Entries[Index];
        if (Entry.State == 0)
        {
            return nullptr;
        }
        if (Entry.State == 1 && Entry.StartBlock == StartBlock)
        {
            return &Entry.Slot;
        }
    }
}

// A new slot comes back with zero runs, for AddStart to count. The ninth start in 16 entries, with
// none erased, grows the table to 64. If only 2 of 8 taken entries are still used, it is rebuilt
// at 16, which just clears out the erased ones.
FRunList::FStartSlot& FRunList::FStartTable::FindOrAdd(int32 StartBlock)
{
    if (FStartSlot* Found = Find(StartBlock))
    {
        return *Found;
    }
    // At most half the entries taken, so every probe ends soon.
    if ((Taken + 1) * 2 > Entries.size())
    {
        size_t NumEntries = 16;
        while (NumEntries < (Used + 1) * 4)
        {
            NumEntries *= 2;
        }
        Rehash(NumEntries);
    }
    const size_t Mask = Entries.size() - 1;
    size_t Index = Probe(StartBlock);
    // Find has shown the start to be absent, so the first erased or empty entry can be used.
    while (Entries[Index].State == 1)
    {
        Index = (Index + 1) & Mask;
    }
    // Taken counts used and erased entries together, so reusing an erased one does not raise it.
    Taken += Entries[Index].State == 0 ? 1 : 0;
    ++Used;
    Entries[Index] = FEntry{StartBlock, FStartSlot(), 1};
    return Entries[Index].Slot;
}

void FRunList::FStartTable::Erase(int32 StartBlock)
{
    if (FStartSlot* Found = Find(StartBlock))
    {
        // The slot is the entry's second field; its entry is found again by
        // the same probe.
        const size_t Mask = Entries.size() - 1;
        for (size_t Index = Probe(StartBlock);; Index = (Index + 1) & Mask)
        {
            if (&Entries[Index].Slot == Found)
            {
                // Marked erased rather than empty, because an empty entry would end the probe for
                // starts placed after it. Taken keeps counting it until the next rehash.
                Entries[Index].State = 2;
                --Used;
                return;
            }
        }
    }
}

void FRunList::FStartTable::Clear()
{
    Entries.clear();
    Used = 0;
    Taken = 0;
}

// Four entries per start, rounded up to a power of two: 100 starts get 512. It never shrinks the
// table.
void FRunList::FStartTable::Reserve(size_t Count)
{
    size_t NumEntries = 16;
    while (NumEntries < Count * 4)
    {
        NumEntries *= 2;
    }
    if (NumEntries > Entries.size())
    {
        Rehash(NumEntries);
    }
}

// NumEntries must be a power of two above Used, or the probes would miss entries or find no room.
void FRunList::FStartTable::Rehash(size_t NumEntries)
{
    TArray<FEntry> Old;
    Old.swap(Entries);
    Entries.assign(NumEntries, FEntry());
    // Only used entries are carried over, so no erased ones are left to count.
    Taken = Used;
    const size_t Mask = NumEntries - 1;
    for (const FEntry& Entry : Old)
    {
        if (Entry.State == 1)
        {
            // Probe reads the size of Entries, so the new array must already be in place.
            size_t Index = Probe(Entry.StartBlock);
            while (Entries[Index].State != 0)
            {
                Index = (Index + 1) & Mask;
            }
            Entries[Index] = Entry;
        }
    }
}

int32 FRunList::Leftmost(int32 Index) const
{
    if (Index == None)
    {
        return None;
    }
    while (Nodes[size_t(Index)].Left != None)
    {
        Index = Nodes[size_t(Index)].Left;
    }
    return Index;
}

// Next leaf in list order: the first one of the right subtree, or else the nearest ancestor
// reached from its left side. None after the last leaf.
int32 FRunList::Successor(int32 Index) const
{
    if (Nodes[size_t(Index)].Right != None)
    {
        return Leftmost(Nodes[size_t(Index)].Right);
    }
    int32 Parent = Nodes[size_t(Index)].Parent;
    while (Parent != None && Nodes[size_t(Parent)].Right == Index)
    {
        Index = Parent;
        Parent = Nodes[size_t(Parent)].Parent;
    }
    return Parent;
}
