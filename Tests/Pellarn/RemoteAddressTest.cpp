// The pieces of the remote tier that need no server: reading its address,
// the cluster's key-to-slot hash, and what a cache does when the tier
// cannot be had at all.
#include <gtest/gtest.h>

#include "HashSlot.h"
#include "LogCapture.h"
#include "RemoteAddress.h"
#include "RemoteTier.h"
#include "TestStore.h"

TEST(RemoteAddress, ParsesTheDocumentedForms)
{
    struct FCase
    {
        const char* Text;
        std::vector<FRemoteNode> Seeds;
        const char* Namespace;
    };
    const FCase Cases[] = {
        {"redis://127.0.0.1:7000", {{"127.0.0.1", 7000}}, ""},
        {"redis://a:1,b:2,c:65535/team-x", {{"a", 1}, {"b", 2}, {"c", 65535}}, "team-x"},
        {"redis://[::1]:6379/ns:v2", {{"::1", 6379}}, "ns:v2"},
        {"redis://host.example:6379/", {{"host.example", 6379}}, ""},
    };
    for (const FCase& Case : Cases)
    {
        FRemoteAddress Address;
        EXPECT_EQ(ParseRemoteAddress(Case.Text, Address), "") << Case.Text;
        EXPECT_EQ(Address.Seeds, Case.Seeds) << Case.Text;
        EXPECT_EQ(Address.Namespace, Case.Namespace) << Case.Text;
    }
}

TEST(RemoteAddress, RejectsWhatItCannotUse)
{
    const char* Cases[] = {
        "",
        "127.0.0.1:7000",            // no scheme
        "http://127.0.0.1:7000",     // other scheme
        "redis://",                  // no node
        "redis://127.0.0.1",         // no port
        "redis://127.0.0.1:0",       // port out of range
        "redis://127.0.0.1:70000",   // port out of range
        "redis://127.0.0.1:7x",      // port not a number
        "redis://a:1,",              // trailing comma
        "redis://a:1,,b:2",          // empty node
        "redis://:secret@a:1",       // credentials in the address
        "redis://a:1/with space",    // namespace needing quotes
        "redis://a:1/{tag}",         // namespace that would pin every key to one slot
    };
    for (const char* Text : Cases)
    {
        FRemoteAddress Address;
        EXPECT_NE(ParseRemoteAddress(Text, Address), "") << Text;
    }
}

TEST(HashSlot, MatchesTheClusterDefinition)
{
    // The reference check value of this CRC16 variant (XMODEM).
    EXPECT_EQ(Crc16("123456789"), 0x31C3);
    EXPECT_EQ(Crc16(""), 0);

    struct FCase
    {
        const char* Key;
        const char* SameSlotAs;
    };
    const FCase Cases[] = {
        {"{user1000}.following", "user1000"},  // a hash tag picks the slot
        {"foo{bar}{zap}", "bar"},              // only the first tag counts
        {"foo{{bar}}zap", "{bar"},             // the tag ends at the first '}'
        {"foo{}{bar}", "foo{}{bar}"},          // an empty tag: the whole key
        {"foo{bar", "foo{bar"},                // no closing brace: the whole key
        {"ns:{x}:1", "x"},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(GetHashSlot(Case.Key), Crc16(Case.SameSlotAs) % 16384) << Case.Key;
    }
    for (const char* Key : {"a", "pellarn", "0123456789abcdef0123456789abcdef01234567"})
    {
        EXPECT_EQ(GetHashSlot(Key), Crc16(Key) & 16383) << Key;
        EXPECT_LT(GetHashSlot(Key), NumHashSlots);
    }
}

TEST(RemoteTierSetup, AMisspeltOrMissingTierLeavesTheCacheLocal)
{
    struct FCase
    {
        const char* Address;
        bool bLogsBadAddress;
    };
    const FCase Cases[] = {
        {"redis//127.0.0.1:1", true},
        // Nothing listens on port 1: every remote operation fails at once.
        {"redis://127.0.0.1:1", false},
    };
    for (const FCase& Case : Cases)
    {
        FLogCapture Log;
        FTestCache Cache;
        FPellarnSettings Settings;
        Settings.Directory = Cache.Directory().Get();
        Settings.FileSize = 1 << 20;
        Settings.RemoteAddress = Case.Address;
        Settings.RemoteTimeoutMs = 100;
        Cache.Object().Initialize(Settings);

        const bool bHasTier = Cache.Object().Remote.load() != nullptr;
        EXPECT_EQ(bHasTier, IsRemoteTierAvailable() && !Case.bLogsBadAddress) << Case.Address;
        if (!IsRemoteTierAvailable())
        {
            EXPECT_LE(Log.CountContaining(ELogVerbosity::Warning, "Remote tier unavailable"), 1);
        }
        else if (Case.bLogsBadAddress)
        {
            EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "Remote tier off"), 1);
        }

        const FSHAHash Stored = MakeKey(1);
        const TArray<uint8> Bytes = MakeBytes(3000);
        (void)Cache.Object().WriteData(Stored, Bytes.data(), int32(Bytes.size()));
        EXPECT_EQ(Cache.Object().ReadData(Stored, 0, 0).Consume(), Bytes) << Case.Address;
        EXPECT_TRUE(Cache.Object().ReadData(MakeKey(2), 0, 0).Consume().empty()) << Case.Address;
        EXPECT_TRUE(Cache.Object().GetSize(Stored).IsOk());
    }
}
