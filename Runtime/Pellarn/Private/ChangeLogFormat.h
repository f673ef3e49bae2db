// The byte layout of the change log "tsl.log", shared by its writer and its
// reader (ChangeLog.cpp) and described for people in docs/table-file-format.md.
//
// With bLogTableChanges set, a write or a removal appends one record to the
// log instead of rewriting "tsl.meta", and the table file is rewritten whole
// only as a checkpoint, which starts the log afresh. The encoding rules are
// the table file's: fixed-width little-endian integers, no padding.
//
//   log     = header record*
//   header  = Magic:8 bytes "TSLCHLOG"  Version:int32  TableBytes:int64
//             TableCrc:uint32  HeaderCrc:uint32
//   record  = Length:uint32  Crc:uint32  Payload:Length bytes
//   payload = op+
//   op      = Kind:uint8, then by kind:
//     1 free run removed, 2 free run added, 3 used run removed, 4 used run added:
//             FileId:int32  StartBlock:int32  NumBlocks:int32
//     5 entry added: an entry exactly as the table file writes one
//     6 entry removed: Key:20 bytes
//
// TableBytes and TableCrc (CRC-32C) name the table file the log continues:
// a header that does not match the table file on disk belongs to another
// table, and its records are never applied. HeaderCrc covers the 24 bytes
// before it. A record's Crc covers its Length field and its payload and is
// computed onward from TableCrc, so a record left behind by a log that
// continued another table never checks. One record is one change: the edits
// of the run lists and of the entries, in the order they were made.
#pragma once

#include <cstring>

#include "Crc32c.h"
#include "TableFileFormat.h"

namespace ChangeLogFormat
{
inline constexpr const char* LogFileName = "tsl.log";

// Bump the version if this changes: a reader ignores a log of any other
// version, so a new layout must never be read as the old one.
inline constexpr int32 LogVersion = 1;
inline constexpr char Magic[8] = {'T', 'S', 'L', 'C', 'H', 'L', 'O', 'G'};

inline constexpr int64 HeaderBytes = 28;
inline constexpr int64 RecordFrameBytes = 8;  // Length and Crc
// The op kind and the three int32 of a run edit.
inline constexpr int64 RunOpBytes = 1 + TableFileFormat::FileBlockRangeBytes;
inline constexpr int64 EntryRemovedOpBytes = 1 + TableFileFormat::KeyBytes;

static_assert(HeaderBytes == sizeof(Magic) + sizeof(int32) + sizeof(int64) + 2 * sizeof(uint32));

enum class EOp : uint8
{
    FreeRunRemoved = 1,
    FreeRunAdded = 2,
    UsedRunRemoved = 3,
    UsedRunAdded = 4,
    EntryAdded = 5,
    EntryRemoved = 6,
};

inline void PutBytes(TArray<uint8>& Out, const void* Source, size_t Count)
{
    const size_t At = Out.size();
    Out.resize(At + Count);
    std::memcpy(Out.data() + At, Source, Count);
}

// A record's checksum: its Length field and payload, onward from the
// header's TableCrc.
inline uint32 RecordCrc(uint32 TableCrc, uint32 Length, const uint8* Payload)
{
    return Crc32c(Payload, Length, Crc32c(&Length, sizeof(Length), TableCrc));
}

template <typename T>
inline void Put(TArray<uint8>& Out, T Value)
{
    PutBytes(Out, &Value, sizeof(Value));
}
}  // namespace ChangeLogFormat
