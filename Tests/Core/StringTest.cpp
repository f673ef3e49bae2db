// Strings, paths, hexadecimal text and keys: the cache directory is built
// with PathAppend, stray block files are found by extension, and keys appear
// in log lines as BytesToHex text, so these are pinned case by case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Core/Paths.h"
#include "Core/SHAHash.h"
#include "Core/String.h"

// Pins the results of string joining and searching, path splitting, hexadecimal conversion and key
// parsing against literal expected values. Most tests walk a table of cases, and each check builds
// its result straight from the case, so one row does not affect the next. The download directory
// test is the exception: it changes the process environment and an override held by FPaths, checks
// them in a fixed order, and has to put both back. The key tests build on the hexadecimal ones,
// since a key's text is two digits for each of its twenty bytes.
TEST(StringTest, PathAppendPutsExactlyOneSeparatorBetweenTheParts)
{
    struct FCase
    {
        const char* Base;
        const char* Part;
        const char* Expected;
    };
    // Separators are collapsed at the joint only: "/var/cache/" with "//TSL" meets at three
    // slashes and keeps one. An empty side adds no separator, so "" with "TSL" stays relative and
    // "/var/cache" with "" gains no trailing slash.
    constexpr FCase Cases[] = {
        {"/var/cache", "TSL", "/var/cache/TSL"},
        {"/var/cache/", "TSL", "/var/cache/TSL"},
        {"/var/cache", "/TSL", "/var/cache/TSL"},
        {"/var/cache/", "/TSL", "/var/cache/TSL"},
        {"/var/cache/", "//TSL", "/var/cache/TSL"},
        {"/var/cache", "a/b", "/var/cache/a/b"},
        {"", "TSL", "TSL"},
        {"", "/TSL", "/TSL"},
        {"/var/cache", "", "/var/cache"},
        {"/", "TSL", "/TSL"},
    };
    for (const FCase& Case : Cases)
    {
        FString Path(Case.Base);
        Path.PathAppend(Case.Part);
        EXPECT_EQ(Path.ToStd(), Case.Expected) << '"' << Case.Base << "\" + \"" << Case.Part << '"';
        // The operator must agree with the in-place append for the same pair, so both run on every
        // row.
        EXPECT_EQ((FString(Case.Base) / Case.Part).ToStd(), Case.Expected) << "operator/";
    }
}

TEST(StringTest, FindIgnoresCaseUnlessToldOtherwise)
{
    struct FCase
    {
        const char* Text;
        const char* Sub;
        ESearchCase Case;
        int32 Expected;
    };
    // The result is the index of the first match. In "aAaA" a case-sensitive "Aa" is found at 1,
    // because index 0 reads "aA"; ignoring case, "AA" already matches at 0. A substring longer
    // than the text gives INDEX_NONE.
    constexpr FCase Cases[] = {
        {"tsl_1.DATA", ".data", ESearchCase::IgnoreCase, 5},
        {"tsl_1.DATA", ".data", ESearchCase::CaseSensitive, INDEX_NONE},
        {"tsl_1.data", ".data", ESearchCase::CaseSensitive, 5},
        {"aAaA", "AA", ESearchCase::IgnoreCase, 0},
        {"aAaA", "AA", ESearchCase::CaseSensitive, INDEX_NONE},
        {"aAaA", "Aa", ESearchCase::CaseSensitive, 1},
        {"abc", "", ESearchCase::IgnoreCase, 0},
        {"ab", "abc", ESearchCase::IgnoreCase, INDEX_NONE},
        {"", "a", ESearchCase::IgnoreCase, INDEX_NONE},
        {"xxabXab", "AB", ESearchCase::IgnoreCase, 2},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(FString(Case.Text).Find(Case.Sub, Case.Case), Case.Expected)
            << '"' << Case.Text << "\" find \"" << Case.Sub << '"';
    }
    EXPECT_EQ(FString("tsl_1.DATA").Find(".data"), 5) << "ignoring case is the default";
    EXPECT_TRUE(FString("TSL.META").Contains("tsl.meta"));
}

TEST(StringTest, StricmpAndEqualsCompareIgnoringAsciiCase)
{
    EXPECT_EQ(Stricmp("tsl.meta", "TSL.META"), 0);
    // By raw character codes 'a' (97) sorts after 'A' (65), so this order holds only if both sides
    // are folded before they are compared.
    EXPECT_LT(Stricmp("abc", "ABD"), 0);
    EXPECT_GT(Stricmp("abd", "ABC"), 0);
    // When one text is a prefix of the other, the shorter one sorts first.
    EXPECT_LT(Stricmp("ab", "ABC"), 0);
    EXPECT_GT(Stricmp("abc", "AB"), 0);
    EXPECT_TRUE(FString("Data").Equals("dATA", ESearchCase::IgnoreCase));
    // Unlike Find, Equals is case-sensitive unless told otherwise.
    EXPECT_FALSE(FString("Data").Equals("dATA"));
    // Texts that compare equal must also hash equal, or a hashed container using this pair would
    // miss an entry stored under another spelling.
    EXPECT_EQ(FCaseInsensitiveHash()(FString("A/B.data")),
              FCaseInsensitiveHash()(FString("a/b.DATA")));
    EXPECT_TRUE(FCaseInsensitiveEqual()(FString("A/B.data"), FString("a/b.DATA")));
}

TEST(StringTest, PrintfFormatsShortAndLongText)
{
    EXPECT_EQ(FString::Printf("tsl_%d.data", 12).ToStd(), "tsl_12.data");
    EXPECT_EQ(FString::Printf("%s", "").ToStd(), "");
    // The result is 5002 characters, enough to show up a formatter that cuts its output at a small
    // fixed buffer.
    const std::string Long(5000, 'q');
    EXPECT_EQ(FString::Printf("<%s>", Long.c_str()).ToStd(), "<" + Long + ">");
}

TEST(PathsTest, ExtensionCleanFilenameAndPathOfTheLastComponent)
{
    struct FCase
    {
        const char* Path;
        const char* Extension;
        const char* CleanFilename;
        const char* Directory;
    };
    // Only dots in the last component count, so the dot in "/cache.d/noext" starts no extension,
    // and of several dots the last one decides. A path ending in a slash has an empty last
    // component, and its directory is the path without that slash.
    constexpr FCase Cases[] = {
        {"/cache/TSL/tsl_1.data", "data", "tsl_1.data", "/cache/TSL"},
        {"/cache/TSL/tsl.meta", "meta", "tsl.meta", "/cache/TSL"},
        {"tsl.meta", "meta", "tsl.meta", ""},
        {"/cache/archive.tar.gz", "gz", "archive.tar.gz", "/cache"},
        {"/cache/TSL/noext", "", "noext", "/cache/TSL"},
        {"/cache.d/noext", "", "noext", "/cache.d"},
        {"/cache/TSL/", "", "", "/cache/TSL"},
        {"/cache/.hidden", "hidden", ".hidden", "/cache"},
        {"/cache/trailing.", "", "trailing.", "/cache"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Path);
        EXPECT_EQ(FPaths::GetExtension(Case.Path).ToStd(), Case.Extension);
        EXPECT_EQ(FPaths::GetCleanFilename(Case.Path).ToStd(), Case.CleanFilename);
        EXPECT_EQ(FPaths::GetPath(Case.Path).ToStd(), Case.Directory);
    }
}

TEST(PathsTest, SetExtensionReplacesOrAddsTheLastComponentsExtension)
{
    struct FCase
    {
        const char* Path;
        const char* Extension;
        const char* Expected;
    };
    // The new extension may come with or without its dot: "tmp" and ".tmp" give the same path. A
    // lone "." acts like no extension and removes the old one together with its dot.
    constexpr FCase Cases[] = {
        {"/cache/tsl.meta", "tmp", "/cache/tsl.tmp"},
        {"/cache/tsl", "meta", "/cache/tsl.meta"},
        {"/cache.d/tsl", "meta", "/cache.d/tsl.meta"},
        {"/cache/a.tar.gz", "zip", "/cache/a.tar.zip"},
        {"/cache/tsl.meta", "", "/cache/tsl"},
        {"tsl.meta", "bak", "tsl.bak"},
        {"/cache/tsl.meta", ".tmp", "/cache/tsl.tmp"},
        {"/cache/tsl", ".meta", "/cache/tsl.meta"},
        {"/cache/tsl.meta", ".", "/cache/tsl"},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(FPaths::SetExtension(Case.Path, Case.Extension).ToStd(), Case.Expected)
            << Case.Path << " with " << Case.Extension;
    }
}

TEST(PathsTest, PersistentDownloadDirFollowsOverrideThenXdgThenHome)
{
    const char* SavedXdg = std::getenv("XDG_CACHE_HOME");
    const char* SavedHome = std::getenv("HOME");
    // The values are copied because setenv may invalidate what getenv returned. After this the two
    // pointers serve only as null tests, which tell an unset variable from an empty one when
    // restoring.
    const std::string Xdg = SavedXdg ? SavedXdg : "";
    const std::string Home = SavedHome ? SavedHome : "";

    setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().ToStd(), "/xdg/cache/pellarn");
    // A relative XDG_CACHE_HOME is passed over, and the result falls back to .cache under HOME,
    // just as when the variable is unset.
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().ToStd(), "/home/someone/.cache/pellarn");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().ToStd(), "/home/someone/.cache/pellarn");

    FPaths::SetProjectPersistentDownloadDir("/host/chosen");
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().ToStd(), "/host/chosen");
    // Clearing the override brings the environment back into play. Without this step the HOME
    // check below and later tests in the process would still get /host/chosen.
    FPaths::SetProjectPersistentDownloadDir("");
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().ToStd(), "/home/someone/.cache/pellarn");

    unsetenv("HOME");
    // Finding the prefix at index 0 means the path starts with it; what follows the dash is left
    // open.
    EXPECT_EQ(FPaths::ProjectPersistentDownloadDir().Find("/tmp/pellarn-"), 0);

    // The checks above are EXPECTs, which carry on after a failure, so the environment is restored
    // either way.
    SavedXdg ? setenv("XDG_CACHE_HOME", Xdg.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
    SavedHome ? setenv("HOME", Home.c_str(), 1) : unsetenv("HOME");
}

TEST(HexTest, BytesToHexIsUppercaseAndHexToBytesRoundTrips)
{
    // 0x01 shows that leading zeros are kept, and the bytes from 0x80 up would show any sign
    // extension.
    const uint8 Bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
    EXPECT_EQ(BytesToHex(Bytes, 6).ToStd(), "00017F80ABFF");
    EXPECT_EQ(BytesToHex(Bytes, 0).ToStd(), "");
    uint8 Parsed[6] = {};
    ASSERT_TRUE(HexToBytes("00017f80abFF", Parsed, 6)) << "either case parses";
    EXPECT_EQ(0, std::memcmp(Parsed, Bytes, 6));
}

TEST(HexTest, HexToBytesRejectsAnythingButExactlyTwoDigitsPerByte)
{
    struct FCase
    {
        const char* Name;
        const char* Text;
    };
    // Four bytes need eight digits. The letter, space, sign and prefix rows are eight characters
    // long, so a length check alone would let them through and each character has to be tested.
    constexpr FCase Cases[] = {
        {"one digit short", "0001020"}, {"one digit long", "000102030"}, {"empty", ""},
        {"letter past F", "000G0203"},  {"space", "00 10203"},           {"sign", "-0010203"},
        {"prefix", "0x010203"},
    };
    for (const FCase& Case : Cases)
    {
        uint8 Parsed[4] = {};
        EXPECT_FALSE(HexToBytes(Case.Text, Parsed, 4)) << Case.Name;
    }
}

TEST(SHAHashTest, ToStringGivesFortyHexDigitsAndFromStringParsesThem)
{
    FSHAHash Key;
    for (int Index = 0; Index < 20; ++Index)
    {
        // The product wraps at 256: index 15 gives 0xFF, index 16 gives 272, stored as 0x10, and
        // index 19 gives 323, stored as 0x43. That is where the tail 10213243 comes from.
        Key.Hash[Index] = static_cast<uint8>(Index * 17);
    }
    const FString Text = Key.ToString();
    EXPECT_EQ(Text.ToStd(), "00112233445566778899AABBCCDDEEFF10213243");
    EXPECT_EQ(Text.Len(), 40);

    FSHAHash Parsed;
    ASSERT_TRUE(Parsed.FromString(Text.View()));
    EXPECT_EQ(Parsed, Key);
    ASSERT_TRUE(Parsed.FromString("00112233445566778899aabbccddeeff10213243"));
    EXPECT_EQ(Parsed, Key);
}

TEST(SHAHashTest, FromStringLeavesTheKeyUnchangedOnBadText)
{
    FSHAHash Key;
    // Marks at both ends make a partly overwritten or cleared key visible.
    Key.Hash[0] = 0x42;
    Key.Hash[19] = 0x24;
    const FSHAHash Before = Key;
    constexpr const char* Valid = "00112233445566778899AABBCCDDEEFF10213243";
    static_assert(std::char_traits<char>::length(Valid) == 40);
    std::string BadFirst(Valid);
    BadFirst.front() = 'Z';
    std::string BadLast(Valid);
    BadLast.back() = 'Z';
    // The lengths 0, 2, 39 and 41 fail on size. The last two texts have the right length; with the
    // bad digit at the very end, a parser writing straight into the key would have changed the
    // first bytes before it noticed.
    const std::string Texts[] = {
        "", "00", std::string(Valid, 39), std::string(Valid).append("0"), BadFirst, BadLast,
    };
    for (const std::string& Text : Texts)
    {
        EXPECT_FALSE(Key.FromString(Text)) << '"' << Text << '"';
        EXPECT_EQ(Key, Before) << '"' << Text << '"';
    }
}

TEST(SHAHashTest, KeysCompareByAllTwentyBytes)
{
    FSHAHash A;
    FSHAHash B;
    EXPECT_EQ(A, B);
    // Only the last byte differs, so a comparison or hash that stopped short of byte 19 would
    // treat the two keys as the same.
    B.Hash[19] = 1;
    EXPECT_NE(A, B);
    EXPECT_TRUE(A < B);
    EXPECT_NE(GetTypeHash(A), GetTypeHash(B)) << "the last byte is hashed too";
    EXPECT_EQ(std::hash<FSHAHash>()(B), GetTypeHash(B));
}
