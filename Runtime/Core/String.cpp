/*
 * Formats, searches, compares, joins and hashes text, and converts bytes to and from hexadecimal.
 * Searching, comparing and hashing without regard to case all fold single bytes through Lower, so
 * texts that Stricmp finds equal also hash equal, which a hashed set of paths relies on. Nothing
 * here keeps state between calls.
 */
#include "Core/String.h"

#include <cctype>
#include <cstdio>

namespace
{
char Lower(char C)
{
    // A plain char may be negative for bytes above 127, and tolower is undefined for negative
    // values other than EOF, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
}
}  // namespace

FString FString::Printf(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    va_list Copy;
    // The measuring pass consumes the list it is given, so it gets a copy and Args stays fresh for
    // the writing pass. A failed or empty format yields an empty string.
    va_copy(Copy, Args);
    const int Needed = std::vsnprintf(nullptr, 0, Format, Copy);
    va_end(Copy);
    std::string Result;
    if (Needed > 0)
    {
        Result.resize(static_cast<size_t>(Needed));
        std::vsnprintf(Result.data(), Result.size() + 1, Format, Args);
    }
    va_end(Args);
    return FString(std::move(Result));
}

int32 FString::Find(std::string_view Sub, ESearchCase Case) const
{
    if (Sub.size() > Data.size())
    {
        return INDEX_NONE;
    }
    // An empty Sub matches at once and gives 0, even in an empty string.
    for (size_t Start = 0; Start + Sub.size() <= Data.size(); ++Start)
    {
        size_t Index = 0;
        for (; Index < Sub.size(); ++Index)
        {
            const char A = Data[Start + Index];
            const char B = Sub[Index];
            if (Case == ESearchCase::IgnoreCase ? Lower(A) != Lower(B) : A != B)
            {
                break;
            }
        }
        if (Index == Sub.size())
        {
            return static_cast<int32>(Start);
        }
    }
    return INDEX_NONE;
}

bool FString::Equals(std::string_view Other, ESearchCase Case) const
{
    return Case == ESearchCase::IgnoreCase ? Stricmp(Data, Other) == 0 : Data == Other;
}

FString& FString::PathAppend(std::string_view Other)
{
    if (Other.empty())
    {
        return *this;
    }
    if (!Data.empty() && Data.back() != '/')
    {
        Data += '/';
    }
    // Strips every leading slash of Other once Data ends in one: "a" and "//b" give "a/b". With
    // Data empty nothing is stripped, so an absolute Other stays absolute.
    while (!Data.empty() && Data.back() == '/' && !Other.empty() && Other.front() == '/')
    {
        Other.remove_prefix(1);
    }
    Data += Other;
    return *this;
}

int32 Stricmp(std::string_view A, std::string_view B)
{
    const size_t Common = std::min(A.size(), B.size());
    for (size_t Index = 0; Index < Common; ++Index)
    {
        const int Diff = static_cast<unsigned char>(Lower(A[Index])) -
                         static_cast<unsigned char>(Lower(B[Index]));
        if (Diff != 0)
        {
            return Diff;
        }
    }
    // When one text is a prefix of the other, the shorter sorts first: "ab" before "ABC".
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

size_t FCaseInsensitiveHash::operator()(const FString& Text) const
{
    size_t Hash = 1469598103934665603ull;
    for (char C : Text.View())
    {
        Hash = (Hash ^ static_cast<unsigned char>(Lower(C))) * 1099511628211ull;
    }
    return Hash;
}

FString BytesToHex(const uint8* Bytes, int32 Count)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Result;
    Result.resize(static_cast<size_t>(Count) * 2);
    for (int32 Index = 0; Index < Count; ++Index)
    {
        Result[static_cast<size_t>(Index) * 2] = Digits[Bytes[Index] >> 4];
        Result[static_cast<size_t>(Index) * 2 + 1] = Digits[Bytes[Index] & 0xF];
    }
    return FString(std::move(Result));
}

bool HexToBytes(std::string_view Hex, uint8* OutBytes, int32 Count)
{
    if (Hex.size() != static_cast<size_t>(Count) * 2)
    {
        return false;
    }
    auto Nibble = [](char C) -> int
    {
        if (C >= '0' && C <= '9')
            return C - '0';
        if (C >= 'a' && C <= 'f')
            return C - 'a' + 10;
        if (C >= 'A' && C <= 'F')
            return C - 'A' + 10;
        return -1;
    };
    for (int32 Index = 0; Index < Count; ++Index)
    {
        const int High = Nibble(Hex[static_cast<size_t>(Index) * 2]);
        const int Low = Nibble(Hex[static_cast<size_t>(Index) * 2 + 1]);
        if (High < 0 || Low < 0)
        {
            // Bytes decoded before the bad character are already in OutBytes, so
            // FSHAHash::FromString parses into a temporary.
            return false;
        }
        OutBytes[Index] = static_cast<uint8>((High << 4) | Low);
    }
    return true;
}
