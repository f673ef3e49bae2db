// FRunList: one block file's list of free or of used runs.
//
// The list is a sequence: its order is the order the table file saves and
// loads, and allocation's rules are stated over positions in it (the first
// run shorter than a length, the first run starting at a block). A plain
// array answers those with a walk and shifts its tail on every insertion;
// this one keeps the runs in short arrays (leaves) strung on a balanced tree
// whose nodes know how many runs lie below them and the shortest run below
// them, so each of those questions, an insertion and a removal at any
// position cost O(log n) plus a bounded walk inside one leaf, while walking
// the whole list in order (as a save does) stays a scan of contiguous runs.
// It makes no assumption about the order of the runs: a list loaded from a
// table file in any order is searched exactly as a walk would search it.
//
// Not thread-safe; the file table's lock covers it like the rest of the
// table.
#pragma once
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "Core/Array.h"
#include "Core/CoreTypes.h"

// A run of consecutive blocks inside one block file.
struct FBlockRange
{
    int32 StartBlock = 0;
    int32 NumBlocks = 0;

    friend bool operator==(const FBlockRange&, const FBlockRange&) = default;
};

class FRunList
{
    struct FNode;

public:
    static constexpr size_t NoPosition = ~size_t(0);

    // Walks the runs in list order; invalidated by any change to the list.
    class FIterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FBlockRange;
        using difference_type = std::ptrdiff_t;
        using reference = const FBlockRange&;
        using pointer = const FBlockRange*;

        FIterator() = default;
        reference operator*() const { return List->Nodes[size_t(Node)].Runs[Offset]; }
        pointer operator->() const { return &**this; }
        FIterator& operator++()
        {
            if (++Offset == List->Nodes[size_t(Node)].Runs.size())
            {
                Node = List->Successor(Node);
                Offset = 0;
            }
            return *this;
        }
        FIterator operator++(int)
        {
            FIterator Before = *this;
            ++*this;
            return Before;
        }
        friend bool operator==(const FIterator& A, const FIterator& B)
        {
            return A.Node == B.Node && A.Offset == B.Offset;
        }

    private:
        friend class FRunList;
        FIterator(const FRunList* InList, int32 InNode) : List(InList), Node(InNode) {}
        const FRunList* List = nullptr;
        int32 Node = -1;
        size_t Offset = 0;
    };
    using value_type = FBlockRange;
    using iterator = FIterator;
    using const_iterator = FIterator;

    FRunList() = default;
    enum class EStartLookup
    {
        Kept,
    };
    // A list whose lookup by start is kept from the start (a used list,
    // which releases look up by start).
    explicit FRunList(EStartLookup) { KeepStartLookup(); }
    FRunList(std::initializer_list<FBlockRange> Runs) { Assign(Runs.begin(), Runs.end()); }
    FRunList(const TArray<FBlockRange>& Runs) { Assign(Runs.begin(), Runs.end()); }
    FRunList(const FRunList&) = default;
    FRunList(FRunList&&) noexcept = default;
    FRunList& operator=(const FRunList&) = default;
    FRunList& operator=(FRunList&&) noexcept = default;
    FRunList& operator=(const TArray<FBlockRange>& Runs)
    {
        Assign(Runs.begin(), Runs.end());
        return *this;
    }
    FRunList& operator=(std::initializer_list<FBlockRange> Runs)
    {
        Assign(Runs.begin(), Runs.end());
        return *this;
    }

    size_t size() const { return Root == None ? 0 : size_t(Nodes[size_t(Root)].Count); }
    bool empty() const { return Root == None; }
    FIterator begin() const { return FIterator(this, Leftmost(Root)); }
    FIterator end() const { return FIterator(this, None); }
    // The run at Position (< size()).
    const FBlockRange& operator[](size_t Position) const;
    const FBlockRange& front() const { return (*this)[0]; }
    const FBlockRange& back() const { return (*this)[size() - 1]; }

    void clear();
    void reserve(size_t) {}
    void push_back(const FBlockRange& Run) { Insert(size(), Run); }
    void pop_back() { RemoveAt(size() - 1); }

    // Puts Run at Position (<= size()); the runs from there on move up one.
    void Insert(size_t Position, const FBlockRange& Run);
    // Takes out the run at Position (< size()) and returns it.
    FBlockRange RemoveAt(size_t Position);
    // Position of the first run with fewer than NumBlocks blocks; size() when
    // there is none.
    size_t FirstShorterThan(int32 NumBlocks) const;
    // Whether no run is longer than the one before it (as allocation keeps
    // the lists; one loaded from a table file may be in any order).
    bool IsLongestFirst() const { return Ascents == 0; }
    // Position of the first run starting at StartBlock; NoPosition when none.
    // The first call builds a lookup by start that later changes keep up.
    size_t FindByStart(int32 StartBlock);
    // Builds that lookup now and keeps it from here on, also through clear()
    // and assignment, so that no later FindByStart pays for building it.
    void KeepStartLookup();
    // Runs per leaf: a leaf that outgrows the most is split in two, one that
    // falls below the least is joined with the next.
    static constexpr size_t MostPerLeaf = 256;
    static constexpr size_t LeastPerLeaf = 32;

    TArray<FBlockRange> ToArray() const { return TArray<FBlockRange>(begin(), end()); }

    // Calls Fn with every run in list order: a walk of each leaf's array, the
    // fastest way through the whole list (a save takes it).
    template <typename FnType>
    void ForEach(FnType&& Fn) const
    {
        for (int32 Node = Leftmost(Root); Node != None; Node = Successor(Node))
        {
            for (const FBlockRange& Run : Nodes[size_t(Node)].Runs)
            {
                Fn(Run);
            }
        }
    }

    friend bool operator==(const FRunList& A, const FRunList& B)
    {
        return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin());
    }
    friend bool operator==(const FRunList& A, const TArray<FBlockRange>& B)
    {
        return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin());
    }

private:
    static constexpr int32 None = -1;

    // One leaf: its runs in list order, and the tree over the leaves.
    struct FNode
    {
        TArray<FBlockRange> Runs;
        int32 LeafShortest = 0;  // smallest NumBlocks among Runs
        int32 Left = None;
        int32 Right = None;
        int32 Parent = None;
        int32 Count = 0;          // runs in this subtree
        int32 Shortest = 0;       // smallest NumBlocks in this subtree
        uint32 Priority = 0;      // heap order: a parent's is at least its children's
    };
    // Where a start block's runs are: the leaf of the only one, or several.
    struct FStartSlot
    {
        int32 Node = None;
        int32 Runs = 0;
    };
    // Start block to slot, open addressing in one array: no allocation per
    // run, so keeping it costs the heap nothing that could scatter the
    // table's other small records.
    class FStartTable
    {
    public:
        FStartSlot* Find(int32 StartBlock);
        FStartSlot& FindOrAdd(int32 StartBlock);
        void Erase(int32 StartBlock);
        void Clear();
        void Reserve(size_t Count);

    private:
        struct FEntry
        {
            int32 StartBlock = 0;
            FStartSlot Slot;
            uint8 State = 0;  // 0 empty, 1 used, 2 erased
        };
        size_t Probe(int32 StartBlock) const;
        void Rehash(size_t NumEntries);

        TArray<FEntry> Entries;
        size_t Used = 0;
        size_t Taken = 0;
    };

    template <typename IteratorType>
    void Assign(IteratorType First, IteratorType Last);

    // A leaf not yet in the tree; its runs are new to the list unless
    // bMoved (then they come from another leaf).
    int32 NewNode(TArray<FBlockRange> Runs, bool bMoved = false);
    void FreeNode(int32 Node);
    static int32 ShortestOf(const TArray<FBlockRange>& Runs);
    void Update(int32 Node);
    void UpdateUpwards(int32 Node);
    int32 Merge(int32 Left, int32 Right);
    // Cuts Tree after its first Count runs; Count falls between two leaves.
    void Split(int32 Tree, size_t Count, int32& Left, int32& Right);
    // The leaf holding Position and the position of its first run.
    int32 LeafAt(size_t Position, size_t& LeafStart) const;
    size_t LeafStartOf(int32 Node) const;
    // Takes the leaf whose first run is at LeafStart out of the tree.
    int32 DetachLeaf(size_t LeafStart);
    // Puts a detached leaf into the tree so its first run lands at LeafStart.
    void AttachLeaf(int32 Node, size_t LeafStart);
    void Rebalance(int32 Node, size_t LeafStart);
    int32 Leftmost(int32 Node) const;
    int32 Successor(int32 Node) const;
    int32 CountOf(int32 Node) const { return Node == None ? 0 : Nodes[size_t(Node)].Count; }
    void AddStart(int32 StartBlock, int32 Node);
    void MoveStart(int32 StartBlock, int32 Node);
    void RemoveStart(int32 StartBlock);
    size_t WalkToStart(int32 StartBlock, int32& Node) const;

    std::vector<FNode> Nodes;
    TArray<int32> FreeNodes;
    int32 Root = None;
    uint32 Seed = 0x9e3779b9u;
    // Kept once FindByStart has been asked.
    FStartTable Starts;
    bool bStartLookup = false;
    // Neighbours where the later run is the longer.
    size_t Ascents = 0;
};

template <typename IteratorType>
void FRunList::Assign(IteratorType First, IteratorType Last)
{
    clear();
    // Leaves filled to half, appended one after another.
    TArray<FBlockRange> Runs;
    size_t LeafStart = 0;
    int32 PreviousBlocks = std::numeric_limits<int32>::max();
    for (; First != Last; ++First)
    {
        Ascents += PreviousBlocks < First->NumBlocks ? 1 : 0;
        PreviousBlocks = First->NumBlocks;
        Runs.push_back(*First);
        if (Runs.size() == MostPerLeaf / 2)
        {
            const size_t Count = Runs.size();
            AttachLeaf(NewNode(std::move(Runs)), LeafStart);
            LeafStart += Count;
            Runs = TArray<FBlockRange>();
        }
    }
    if (!Runs.empty())
    {
        AttachLeaf(NewNode(std::move(Runs)), LeafStart);
    }
}
