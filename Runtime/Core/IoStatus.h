// FIoStatus: the status value of file-store operations, and TIoStatusOr, a
// status that carries a value exactly when it is Ok.
#pragma once

#include <utility>

#include "Core/Check.h"
#include "Core/Optional.h"

enum class EIoErrorCode : uint8
{
    Ok = 0,
    Unknown = 1,
    InvalidCode = 2,
    Cancelled = 3,
    FileOpenFailed = 4,
    FileNotOpen = 5,
    ReadError = 6,  // a block file could not be read
    WriteError = 7,
    NotFound = 8,  // key absent, no space, or a block file or handle missing
    CorruptToc = 9,
    UnknownChunkID = 10,
    InvalidParameter = 11,
};

class [[nodiscard]] FIoStatus
{
public:
    constexpr FIoStatus() = default;
    constexpr explicit FIoStatus(EIoErrorCode InCode) : Code(InCode) {}

    static const FIoStatus Ok;

    constexpr bool IsOk() const { return Code == EIoErrorCode::Ok; }
    constexpr EIoErrorCode GetErrorCode() const { return Code; }

    friend constexpr bool operator==(FIoStatus A, FIoStatus B) { return A.Code == B.Code; }

private:
    EIoErrorCode Code = EIoErrorCode::Ok;
};

inline constexpr FIoStatus FIoStatus::Ok{EIoErrorCode::Ok};

template <typename T>
class [[nodiscard]] TIoStatusOr
{
public:
    TIoStatusOr(FIoStatus InStatus) : Status(InStatus) { TSL_CHECK(!InStatus.IsOk()); }
    TIoStatusOr(T InValue) : Status(FIoStatus::Ok), Value(std::move(InValue)) {}

    const FIoStatus& GetStatus() const { return Status; }
    bool IsOk() const { return Status.IsOk(); }

    const T& ValueOrDie() const
    {
        TSL_CHECK(IsOk());
        return Value.GetValue();
    }
    T ConsumeValueOrDie()
    {
        TSL_CHECK(IsOk());
        T Result = std::move(Value.GetValue());
        Value.Reset();
        return Result;
    }

private:
    FIoStatus Status;
    TOptional<T> Value;
};
