// FString: the string type of the module, UTF-8 text in a std::string.
//
// Paths are FStrings; PathAppend joins two parts with exactly one '/'.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

#include "Core/CoreTypes.h"

enum class ESearchCase : uint8
{
    CaseSensitive,
    IgnoreCase,
};

class CORE_API FString
{
public:
    FString() = default;
    FString(const char* Text) : Data(Text ? Text : "") {}
    FString(std::string Text) : Data(std::move(Text)) {}
    FString(std::string_view Text) : Data(Text) {}

    static FString Printf(const char* Format, ...) __attribute__((format(printf, 1, 2)));

    int32 Len() const { return static_cast<int32>(Data.size()); }
    bool IsEmpty() const { return Data.empty(); }
    const char* operator*() const { return Data.c_str(); }
    const std::string& ToStd() const { return Data; }
    std::string_view View() const { return Data; }

    // Index of the first occurrence of Sub, INDEX_NONE when absent.
    int32 Find(std::string_view Sub, ESearchCase Case = ESearchCase::IgnoreCase) const;
    bool Contains(std::string_view Sub, ESearchCase Case = ESearchCase::IgnoreCase) const
    {
        return Find(Sub, Case) != INDEX_NONE;
    }
    bool Equals(std::string_view Other, ESearchCase Case = ESearchCase::CaseSensitive) const;

    // Appends Other, putting exactly one '/' between the two parts.
    FString& PathAppend(std::string_view Other);

    FString& operator+=(std::string_view Other)
    {
        Data += Other;
        return *this;
    }
    friend FString operator+(const FString& A, std::string_view B)
    {
        FString Result = A;
        Result += B;
        return Result;
    }
    friend FString operator/(const FString& A, std::string_view B)
    {
        FString Result = A;
        Result.PathAppend(B);
        return Result;
    }
    friend bool operator==(const FString& A, const FString& B) { return A.Data == B.Data; }
    friend bool operator<(const FString& A, const FString& B) { return A.Data < B.Data; }

private:
    std::string Data;
};

// Case-insensitive comparison of ASCII text; < 0, 0 or > 0.
CORE_API int32 Stricmp(std::string_view A, std::string_view B);

// Hash and equality that ignore ASCII case, for sets of paths.
struct CORE_API FCaseInsensitiveHash
{
    size_t operator()(const FString& Text) const;
};
struct FCaseInsensitiveEqual
{
    bool operator()(const FString& A, const FString& B) const
    {
        return Stricmp(A.View(), B.View()) == 0;
    }
};

// Uppercase hexadecimal text of Count bytes.
CORE_API FString BytesToHex(const uint8* Bytes, int32 Count);
// Parses 2*Count hexadecimal characters; false on any other input.
CORE_API bool HexToBytes(std::string_view Hex, uint8* OutBytes, int32 Count);

template <>
struct std::hash<FString>
{
    size_t operator()(const FString& Text) const { return std::hash<std::string>()(Text.ToStd()); }
};
