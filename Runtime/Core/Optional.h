// TOptional: a value that may be absent.
#pragma once

#include <optional>
#include <utility>

#include "Core/Check.h"

// Wraps std::optional so that every read of the value, also through * and ->, goes through the
// TSL_CHECK in GetValue.
template <typename T>
class TOptional
{
public:
    TOptional() = default;
    TOptional(const T& InValue) : Value(InValue) {}
    TOptional(T&& InValue) : Value(std::move(InValue)) {}

    bool IsSet() const { return Value.has_value(); }
    // Tells presence, not the value: a TOptional<bool> holding false converts to true.
    explicit operator bool() const { return IsSet(); }

    template <typename... ArgTypes>
    T& Emplace(ArgTypes&&... Args)
    {
        // A value already held is destroyed first, so Args must not refer to it.
        return Value.emplace(std::forward<ArgTypes>(Args)...);
    }
    void Reset() { Value.reset(); }

    T& GetValue()
    {
        TSL_CHECK(IsSet());
        return *Value;
    }
    const T& GetValue() const
    {
        TSL_CHECK(IsSet());
        return *Value;
    }
    T* operator->() { return &GetValue(); }
    const T* operator->() const { return &GetValue(); }
    T& operator*() { return GetValue(); }
    const T& operator*() const { return GetValue(); }

private:
    std::optional<T> Value;
};
