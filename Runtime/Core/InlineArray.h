// TInlineArray: a dynamic array that keeps its first few elements inside
// itself, and moves them all to the heap only when it outgrows them.
//
// For lists that are almost always short and are read far more often than
// they change: a stored item's block runs are usually one run, and reading
// that run from the array itself saves the dependent cache miss a separately
// allocated list costs on every lookup. The interface is the part of TArray
// the module uses (iteration by pointer, size, indexing, push_back, resize,
// reserve, clear, equality), so code that only reads a list reads either.
//
// Elements must be trivially copyable: they are moved with memcpy. Up to
// NumInline elements live in the array; beyond that, all of them live in one
// heap block, and the array holds the block's address and capacity where the
// inline elements were. The array is not thread-safe; its owner provides the
// locking, as for TArray.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ranges>
#include <type_traits>

#include "Core/Array.h"
#include "Core/Check.h"
#include "Core/CoreTypes.h"

template <typename T, uint32 NumInline>
class TInlineArray
{
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");
    static_assert(NumInline >= 1);

    // Any contiguous run of T other than this array itself: a TArray, a span.
    template <typename RangeType>
    static constexpr bool IsContiguousOfT =
        std::ranges::contiguous_range<const RangeType&> &&
        std::ranges::sized_range<const RangeType&> &&
        std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const RangeType&>>, T> &&
        !std::is_same_v<std::remove_cvref_t<RangeType>, TInlineArray>;

public:
    using value_type = T;
    using size_type = size_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = T*;
    using const_iterator = const T*;

    // The most elements an array can hold: the count shares its word with
    // the flag that says where the elements are.
    static constexpr size_t MaxSize = size_t(std::numeric_limits<int32>::max());

    TInlineArray() = default;
    TInlineArray(std::initializer_list<T> Init) { AssignFrom(Init.begin(), Init.size()); }
    template <typename RangeType>
        requires IsContiguousOfT<RangeType>
    explicit TInlineArray(const RangeType& Range)
    {
        AssignFrom(std::ranges::data(Range), std::ranges::size(Range));
    }
    TInlineArray(const TInlineArray& Other) { AssignFrom(Other.data(), Other.size()); }
    TInlineArray(TInlineArray&& Other) noexcept { TakeFrom(Other); }
    ~TInlineArray() { FreeHeap(); }

    TInlineArray& operator=(const TInlineArray& Other)
    {
        if (this != &Other)
        {
            AssignFrom(Other.data(), Other.size());
        }
        return *this;
    }
    TInlineArray& operator=(TInlineArray&& Other) noexcept
    {
        if (this != &Other)
        {
            FreeHeap();
            TakeFrom(Other);
        }
        return *this;
    }
    TInlineArray& operator=(std::initializer_list<T> Init)
    {
        AssignFrom(Init.begin(), Init.size());
        return *this;
    }
    template <typename RangeType>
        requires IsContiguousOfT<RangeType>
    TInlineArray& operator=(const RangeType& Range)
    {
        AssignFrom(std::ranges::data(Range), std::ranges::size(Range));
        return *this;
    }

    size_t size() const { return Count & CountMask; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return IsOnHeap() ? HeapCapacity() : NumInline; }
    // Whether the elements are in a heap block (for tests of the spill).
    bool IsOnHeap() const { return (Count & HeapFlag) != 0; }

    T* data() { return IsOnHeap() ? HeapData() : InlineData(); }
    const T* data() const { return IsOnHeap() ? HeapData() : InlineData(); }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

    T& operator[](size_t Index) { return data()[Index]; }
    const T& operator[](size_t Index) const { return data()[Index]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    void reserve(size_t Wanted)
    {
        if (Wanted > capacity())
        {
            MoveToHeap(Wanted);
        }
    }
    void push_back(const T& Value)
    {
        // Copied first: Value may be one of the elements a growth moves.
        const T Copy = Value;
        Grow(size() + 1);
        data()[size()] = Copy;
        SetSize(size() + 1);
    }
    T& emplace_back()
    {
        push_back(T());
        return back();
    }
    // New elements are value-initialised, as TArray's are.
    void resize(size_t NewSize)
    {
        const size_t OldSize = size();
        Grow(NewSize);
        for (size_t Index = OldSize; Index < NewSize; ++Index)
        {
            data()[Index] = T();
        }
        SetSize(NewSize);
    }
    // Keeps the capacity, as TArray's clear does.
    void clear() { SetSize(0); }

    friend bool operator==(const TInlineArray& A, const TInlineArray& B)
    {
        return std::equal(A.begin(), A.end(), B.begin(), B.end());
    }
    template <typename RangeType>
        requires IsContiguousOfT<RangeType>
    friend bool operator==(const TInlineArray& A, const RangeType& B)
    {
        return std::equal(A.begin(), A.end(), std::ranges::begin(B), std::ranges::end(B));
    }

private:
    static constexpr uint32 HeapFlag = 0x80000000u;
    static constexpr uint32 CountMask = ~HeapFlag;
    // On the heap the storage holds the block's address, then its capacity.
    static constexpr size_t HeapHeaderBytes = sizeof(T*) + sizeof(uint32);
    static constexpr size_t StorageBytes = std::max(sizeof(T) * NumInline, HeapHeaderBytes);

    T* InlineData() { return reinterpret_cast<T*>(Storage); }
    const T* InlineData() const { return reinterpret_cast<const T*>(Storage); }
    T* HeapData() const
    {
        T* Block;
        std::memcpy(&Block, Storage, sizeof(Block));
        return Block;
    }
    size_t HeapCapacity() const
    {
        uint32 Capacity;
        std::memcpy(&Capacity, Storage + sizeof(T*), sizeof(Capacity));
        return Capacity;
    }
    void SetHeap(T* Block, size_t Capacity)
    {
        const uint32 Narrow = static_cast<uint32>(Capacity);
        std::memcpy(Storage, &Block, sizeof(Block));
        std::memcpy(Storage + sizeof(T*), &Narrow, sizeof(Narrow));
    }
    void SetSize(size_t NewSize)
    {
        TSL_CHECK(NewSize <= MaxSize);
        Count = (Count & HeapFlag) | static_cast<uint32>(NewSize);
    }

    // Room for Wanted elements, growing by doubling as TArray does.
    void Grow(size_t Wanted)
    {
        if (Wanted > capacity())
        {
            MoveToHeap(std::max(Wanted, std::min(capacity() * 2, MaxSize)));
        }
    }
    // Moves the elements into a new heap block of Capacity elements.
    void MoveToHeap(size_t Capacity)
    {
        TSL_CHECK(Capacity <= MaxSize);
        T* Block = std::allocator<T>().allocate(Capacity);
        const size_t Size = size();
        if (Size > 0)
        {
            std::memcpy(static_cast<void*>(Block), data(), Size * sizeof(T));
        }
        FreeHeap();
        SetHeap(Block, Capacity);
        Count = HeapFlag | static_cast<uint32>(Size);
    }
    // Leaves the array empty and inline.
    void FreeHeap()
    {
        if (IsOnHeap())
        {
            std::allocator<T>().deallocate(HeapData(), HeapCapacity());
        }
        Count = 0;
    }
    void AssignFrom(const T* Source, size_t Size)
    {
        if (Size > capacity())
        {
            // Freed first so that the new block is the only one held.
            FreeHeap();
            MoveToHeap(Size);
        }
        if (Size > 0)
        {
            // memmove: Source may lie inside this array.
            std::memmove(static_cast<void*>(data()), Source, Size * sizeof(T));
        }
        SetSize(Size);
    }
    // Takes Other's elements (its heap block, or a copy of its inline ones)
    // and leaves Other empty and inline. This array holds no block.
    void TakeFrom(TInlineArray& Other)
    {
        std::memcpy(Storage, Other.Storage, StorageBytes);
        Count = Other.Count;
        Other.Count = 0;
    }

    alignas(std::max(alignof(T), alignof(uint32))) unsigned char Storage[StorageBytes] = {};
    // The element count, with HeapFlag set while the elements are on the heap.
    uint32 Count = 0;
};
