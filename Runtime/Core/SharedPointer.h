// Owning pointers.
//
// TSharedPtr and TWeakPtr are the standard thread-safe reference-counted
// pointers; MakeShared allocates the object and its counts in one block.
// TSharedRef is a shared pointer that is never empty, which is what the
// factory hands out.
#pragma once

#include <memory>
#include <utility>

#include "Core/Check.h"

template <typename T>
using TUniquePtr = std::unique_ptr<T>;
template <typename T>
using TSharedPtr = std::shared_ptr<T>;
template <typename T>
using TWeakPtr = std::weak_ptr<T>;

template <typename T, typename... ArgTypes>
TUniquePtr<T> MakeUnique(ArgTypes&&... Args)
{
    return std::make_unique<T>(std::forward<ArgTypes>(Args)...);
}

template <typename T, typename... ArgTypes>
TSharedPtr<T> MakeShared(ArgTypes&&... Args)
{
    return std::make_shared<T>(std::forward<ArgTypes>(Args)...);
}

template <typename T>
class TSharedRef
{
public:
    explicit TSharedRef(TSharedPtr<T> InPtr) : Ptr(std::move(InPtr)) { TSL_CHECK(Ptr != nullptr); }

    template <typename U>
    TSharedRef(const TSharedRef<U>& Other) : Ptr(Other.ToSharedPtr())
    {
    }

    T* operator->() const { return Ptr.get(); }
    T& operator*() const { return *Ptr; }
    T& Get() const { return *Ptr; }
    const TSharedPtr<T>& ToSharedPtr() const { return Ptr; }
    TWeakPtr<T> ToWeakPtr() const { return Ptr; }

    friend bool operator==(const TSharedRef& A, const TSharedRef& B) { return A.Ptr == B.Ptr; }

private:
    TSharedPtr<T> Ptr;
};
