// The fault-injecting platform file: the later failure-path tests trust that
// a rule fails exactly the calls it names, through the installed platform
// file, so every kind of operation is checked here against the real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FileBytes.h"
#include "Core/FileManager.h"
#include "Core/PlatformFile.h"
#include "FaultInjectingPlatformFile.h"
#include "TempDir.h"

namespace
{
class FAcceptAll final : public IDirectoryVisitor
{
public:
    bool Visit(const char*, bool) override { return true; }
};

// A directory with a 64-byte "data.bin" that each operation below may use.
// Every operation is repeatable: running it again finds the same state.
struct FScene
{
    FTempDir Dir;
    FString File = Dir / "data.bin";

    FScene() { Restore(); }
    void Restore() { WriteAll(File, TArray<uint8>(64, 0x5A)); }
};

IPlatformFile& Platform()
{
    return IPlatformFile::GetPlatformPhysical();
}

// One call of the operation under test, through the installed platform
// file; true when it succeeded. Handles are opened through the platform
// file too, so the open of a Read row counts as an OpenRead, not a Read.
using FOperation = bool (*)(FScene&);

struct FCase
{
    EFileOp Op;
    FOperation Run;
};

constexpr FCase Cases[] = {
    {EFileOp::Create,
     [](FScene& S) { return Platform().OpenWrite(S.Dir / "new.bin", false, false) != nullptr; }},
    {EFileOp::OpenWrite,
     [](FScene& S) { return Platform().OpenWrite(S.File, true, true) != nullptr; }},
    {EFileOp::OpenRead, [](FScene& S) { return Platform().OpenRead(S.File, false) != nullptr; }},
    {EFileOp::OpenMapped, [](FScene& S) { return Platform().OpenMapped(S.File) != nullptr; }},
    {EFileOp::MapRegion,
     [](FScene& S)
     {
         TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(S.File);
         return Mapped && Mapped->MapRegion(8, 16) != nullptr;
     }},
    {EFileOp::Read,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenRead(S.File, false);
         uint8 Bytes[16];
         return Handle && Handle->Read(Bytes, 16);
     }},
    {EFileOp::Write,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(S.File, true, true);
         const uint8 Bytes[4] = {1, 2, 3, 4};
         return Handle && Handle->Seek(0) && Handle->Write(Bytes, 4);
     }},
    {EFileOp::Seek,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenRead(S.File, false);
         return Handle && Handle->Seek(10);
     }},
    {EFileOp::Truncate,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(S.File, true, true);
         return Handle && Handle->Truncate(64);
     }},
    {EFileOp::Delete,
     [](FScene& S)
     {
         const bool bDeleted = Platform().DeleteFile(S.File);
         S.Restore();
         return bDeleted;
     }},
    {EFileOp::Move,
     [](FScene& S)
     {
         const bool bMoved = Platform().MoveFile(S.Dir / "moved.bin", S.File);
         S.Restore();
         return bMoved;
     }},
    {EFileOp::IterateDirectory,
     [](FScene& S)
     {
         FAcceptAll Visitor;
         return Platform().IterateDirectory(S.Dir.Get(), Visitor);
     }},
    {EFileOp::FileExists, [](FScene& S) { return Platform().FileExists(S.File); }},
    {EFileOp::CreateDirectory, [](FScene& S) { return Platform().CreateDirectory(S.Dir / "sub"); }},
    {EFileOp::Preallocate,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(S.File, true, true);
         return Handle && Handle->Preallocate(64);
     }},

    {EFileOp::Flush,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(S.File, true, true);
         return Handle && Handle->Flush(false);
     }},
    {EFileOp::FullFlush,
     [](FScene& S)
     {
         TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(S.File, true, true);
         return Handle && Handle->Flush(true);
     }},
    {EFileOp::SyncDirectory, [](FScene& S) { return Platform().SyncDirectory(S.Dir.Get()); }},
};

static_assert(std::size(Cases) == size_t(EFileOp::Count), "one row per kind of operation");
}  // namespace

// The fault loop of the failure-path tests leans on exactly this: a rule for
// call N fails call N and no other, unless it says "and later".
TEST(FaultInjectionTest, EachOperationFailsExactlyTheCallsItsRuleNames)
{
    struct FRuleCase
    {
        const char* Name;
        int32 N;
        bool bAndLater;
        bool Expected[4];  // success of calls 1 to 4
    };
    constexpr FRuleCase Rules[] = {
        {"first call", 1, false, {false, true, true, true}},
        {"second call", 2, false, {true, false, true, true}},
        {"second call and later", 2, true, {true, false, false, false}},
        {"every call", 1, true, {false, false, false, false}},
    };
    for (size_t Row = 0; Row < std::size(Cases); ++Row)
    {
        const FCase& Case = Cases[Row];
        ASSERT_EQ(size_t(Case.Op), Row) << "rows follow EFileOp";
        for (const FRuleCase& Rule : Rules)
        {
            SCOPED_TRACE(testing::Message() << ToString(Case.Op) << ", " << Rule.Name);
            FScene Scene;
            FScopedFaults Faults;
            ASSERT_TRUE(Case.Run(Scene)) << "the operation works without a rule";
            Faults->FailNth(Case.Op, Rule.N, Rule.bAndLater);  // counted from here
            for (int Call = 0; Call < 4; ++Call)
            {
                EXPECT_EQ(Case.Run(Scene), Rule.Expected[Call]) << "call " << Call + 1;
                if (!Rule.Expected[Call] && Case.Op != EFileOp::Delete && Case.Op != EFileOp::Move)
                {
                    EXPECT_EQ(GetLastFileError(), EIO) << "call " << Call + 1;
                }
            }
            int32 Failed = 0;
            for (bool bOk : Rule.Expected)
            {
                Failed += !bOk;
            }
            EXPECT_EQ(Faults->GetFailures(Case.Op), Failed);
            EXPECT_EQ(Faults->GetCalls(Case.Op), 5);
            for (size_t Other = 0; Other < size_t(EFileOp::Count); ++Other)
            {
                if (Other != Row)
                {
                    EXPECT_EQ(Faults->GetFailures(EFileOp(Other)), 0) << ToString(EFileOp(Other));
                }
            }
        }
    }
}

TEST(FaultInjectionTest, ResetClearsRulesAndCountersAndRemovalRestoresThePhysicalFile)
{
    FScene Scene;
    {
        FScopedFaults Faults;
        EXPECT_EQ(&Platform(), &Faults.Get());
        Faults->FailAll(EFileOp::OpenRead);
        EXPECT_FALSE(Cases[size_t(EFileOp::OpenRead)].Run(Scene));
        Faults->Reset();
        EXPECT_EQ(Faults->GetCalls(EFileOp::OpenRead), 0);
        EXPECT_TRUE(Cases[size_t(EFileOp::OpenRead)].Run(Scene));
        Faults->FailAll(EFileOp::OpenRead);
    }
    EXPECT_EQ(&Platform(), &GetPosixPlatformFile());
    EXPECT_TRUE(Cases[size_t(EFileOp::OpenRead)].Run(Scene));
}

TEST(FaultInjectionTest, DiskFullWritesTheBytesThatFitThenFails)
{
    FScene Scene;
    const FString Path = Scene.Dir / "full.bin";
    FScopedFaults Faults;
    Faults->SetDiskFullAfter(10);
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, false, false);
    ASSERT_NE(Handle, nullptr);
    const TArray<uint8> First = {1, 2, 3, 4, 5, 6};
    const TArray<uint8> Second = {7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_TRUE(Handle->Write(First.data(), 6));
    EXPECT_FALSE(Handle->Write(Second.data(), 8)) << "crosses the limit";
    EXPECT_FALSE(Handle->Write(First.data(), 1)) << "the disk stays full";
    Handle.reset();
    EXPECT_EQ(ReadAll(Path), (TArray<uint8>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Reset lifts the limit.
    Faults->Reset();
    Handle = Platform().OpenWrite(Path, true, true);
    ASSERT_NE(Handle, nullptr);
    EXPECT_TRUE(Handle->Write(Second.data(), 8));
}

TEST(FaultInjectionTest, DiskFullFailsAFileManagerSaveAndKeepsThePrefix)
{
    FScene Scene;
    const FString Path = Scene.Dir / "table.bin";
    FScopedFaults Faults;
    Faults->SetDiskFullAfter(3);
    TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
    ASSERT_NE(Writer, nullptr);
    uint32 Value = 0x04030201u;
    *Writer << Value;
    EXPECT_FALSE(Writer->Close());
    EXPECT_EQ(ReadAll(Path), (TArray<uint8>{1, 2, 3}));
}

TEST(FaultInjectionTest, PathFilterLimitsCountingAndFailingToMatchingPaths)
{
    FScene Scene;
    const FString Meta = Scene.Dir / "tsl.meta";
    WriteAll(Meta, {1, 2, 3});
    FScopedFaults Faults;
    Faults->SetPathFilter("tsl.meta");
    Faults->FailAll(EFileOp::OpenRead);
    Faults->FailAll(EFileOp::Read);

    EXPECT_NE(Platform().OpenRead(Scene.File, false), nullptr) << "other paths pass";
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenRead), 0) << "and are not counted";
    EXPECT_EQ(Platform().OpenRead(Meta, false), nullptr);
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenRead), 1);

    // Handle operations carry the path they were opened with.
    TUniquePtr<IFileHandle> Handle = Platform().OpenRead(Scene.File, false);
    ASSERT_NE(Handle, nullptr);
    uint8 Bytes[4];
    EXPECT_TRUE(Handle->Read(Bytes, 4));
    EXPECT_EQ(Faults->GetCalls(EFileOp::Read), 0);
}

// A cache directory renamed away or behind a parent that lost its search
// permission: every call naming a path in it fails with that errno, while
// handles opened before keep working, exactly as the kernel behaves.
TEST(FaultInjectionTest, UnreachableDirectoryFailsEveryPathCallAndKeepsOpenHandles)
{
    for (const int32 Error : {EACCES, ENOENT})
    {
        SCOPED_TRACE(*DescribeFileErrorCode(Error));
        FScene Scene;
        const FString Outside = FString(Scene.Dir.Get().ToStd() + "-outside");
        WriteAll(Outside, {1, 2, 3});
        FScopedFaults Faults;
        TUniquePtr<IFileHandle> Writer = Platform().OpenWrite(Scene.File, true, true);
        TUniquePtr<IFileHandle> Reader = Platform().OpenRead(Scene.File, false);
        TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(Scene.File);
        ASSERT_TRUE(Writer && Reader && Mapped);

        Faults->SetUnreachableDirectory(Scene.Dir.Get(), Error);
        for (size_t Row = 0; Row < std::size(Cases); ++Row)
        {
            const EFileOp Op = Cases[Row].Op;
            // Handle calls need an open first, which fails here too.
            EXPECT_FALSE(Cases[Row].Run(Scene)) << ToString(Op);
            EXPECT_EQ(GetLastFileError(), Error) << ToString(Op);
        }
        EXPECT_FALSE(Platform().DirectoryExists(Scene.Dir.Get()));
        EXPECT_EQ(Platform().FileSize(Scene.File), -1);
        EXPECT_EQ(GetLastFileError(), Error);
        EXPECT_GE(Faults->GetUnreachableFailures(), int32(std::size(Cases)) + 2);
        EXPECT_TRUE(std::filesystem::exists(Scene.File.ToStd())) << "nothing changed on disk";

        // Handles opened before do not go through the path.
        const uint8 Patch[2] = {7, 9};
        EXPECT_TRUE(Writer->Seek(4) && Writer->Write(Patch, 2));
        uint8 Bytes[6];
        EXPECT_TRUE(Reader->Seek(0) && Reader->Read(Bytes, 6));
        EXPECT_EQ(Bytes[4], 7);
        TUniquePtr<IMappedFileRegion> Region = Mapped->MapRegion(0, 8);
        ASSERT_NE(Region, nullptr);
        EXPECT_EQ(Region->GetMappedPtr()[5], 9);

        // A path that merely starts with the same characters is elsewhere.
        EXPECT_NE(Platform().OpenRead(Outside, false), nullptr);

        Faults->SetUnreachableDirectory(FString());
        EXPECT_TRUE(Platform().FileExists(Scene.File)) << "reachable again";
        Region.reset();
        std::filesystem::remove(Outside.ToStd());
    }
}

// Deleting a file and checking that it exists both fail (a stale network
// mount, an I/O error): the file stays, and nothing may take it for gone.
TEST(FaultInjectionTest, DeleteAndExistenceCheckBothFailAndTheFileStays)
{
    FScene Scene;
    FScopedFaults Faults;
    Faults->FailDeleteAndExistenceCheck();
    EXPECT_FALSE(Platform().DeleteFile(Scene.File));
    EXPECT_EQ(GetLastFileError(), EIO);
    EXPECT_FALSE(Platform().FileExists(Scene.File));
    EXPECT_EQ(GetLastFileError(), EIO);
    EXPECT_EQ(Platform().FileSize(Scene.File), -1);
    EXPECT_FALSE(IFileManager::Get().Delete(Scene.File)) << "a failure is not an absence";
    EXPECT_TRUE(std::filesystem::exists(Scene.File.ToStd()));
    EXPECT_EQ(Faults->GetFailures(EFileOp::Delete), 2);
    EXPECT_EQ(Faults->GetFailures(EFileOp::FileExists), 2);
    EXPECT_NE(Platform().OpenRead(Scene.File, false), nullptr) << "other calls work";
    Faults->Reset();
    EXPECT_TRUE(Platform().DeleteFile(Scene.File));
}

// Injected failures leave the errno their rule names, so the lines that
// report them can be checked for the cause.
TEST(FaultInjectionTest, InjectedFailuresLeaveTheirErrno)
{
    FScene Scene;
    FScopedFaults Faults;
    Faults->FailNth(EFileOp::OpenRead, 1);
    EXPECT_EQ(Platform().OpenRead(Scene.File, false), nullptr);
    EXPECT_EQ(GetLastFileError(), EIO) << "the default";
    Faults->FailNth(EFileOp::OpenRead, 1, false, EACCES);
    EXPECT_EQ(Platform().OpenRead(Scene.File, false), nullptr);
    EXPECT_EQ(GetLastFileError(), EACCES);
    EXPECT_NE(Platform().OpenRead(Scene.File, false), nullptr);
    EXPECT_EQ(GetLastFileError(), 0);

    Faults->SetDiskFullAfter(2);
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Scene.File, true, true);
    const uint8 Bytes[4] = {1, 2, 3, 4};
    ASSERT_NE(Handle, nullptr);
    EXPECT_FALSE(Handle->Write(Bytes, 4));
    EXPECT_EQ(GetLastFileError(), ENOSPC);
}

// A file system with little room left: growth past a file's end takes the
// space, writing inside a file costs nothing, a reservation is all or none.
TEST(FaultInjectionTest, FreeSpaceBoundsGrowthOnlyAndReservationsAllOrNothing)
{
    FScene Scene;  // data.bin holds 64 bytes
    FScopedFaults Faults;
    Faults->SetFreeSpace(100);
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Scene.File, true, true);
    ASSERT_NE(Handle, nullptr);
    const TArray<uint8> Bytes(200, 0x11);
    EXPECT_TRUE(Handle->Seek(0) && Handle->Write(Bytes.data(), 64)) << "inside the file";
    EXPECT_FALSE(Handle->Preallocate(64 + 101)) << "one byte too many";
    EXPECT_EQ(GetLastFileError(), ENOSPC);
    EXPECT_EQ(Handle->Size(), 64) << "nothing reserved";
    EXPECT_TRUE(Handle->Preallocate(64 + 60));
    ASSERT_TRUE(Handle->Seek(124));
    EXPECT_FALSE(Handle->Write(Bytes.data(), 50)) << "40 bytes of room are left";
    EXPECT_EQ(GetLastFileError(), ENOSPC);
    EXPECT_EQ(Handle->Size(), 164) << "what fits was written";
    EXPECT_GE(Faults->GetDiskFullFailures(), 2);
}
