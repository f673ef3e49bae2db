// Applying a change log to the table file it continues: the cache's start-up
// and the pellarn tool read "tsl.log" through this one reader (layout in
// ChangeLogFormat.h).
#pragma once

#include "TableRecords.h"

// What applying a change log to a table found.
struct FChangeLogReplay
{
    enum class EOutcome : uint8
    {
        // The log's header is unreadable, of another version, or names
        // another table file: nothing was applied.
        NotThisTable,
        // The header names this table file; Records records were applied.
        Applied,
    };
    EOutcome Outcome = EOutcome::NotThisTable;
    int32 Records = 0;
    // Bytes of the log up to the end of the last record applied (the header
    // alone when none was).
    int64 GoodBytes = 0;
    int64 LogBytes = 0;
    // Why reading stopped before the end of the log; null when it did not.
    const char* StopReason = nullptr;
};

// Applies to Table, just read from a table file of TableBytes bytes whose
// CRC-32C is TableCrc, the records of the change log held in Log, in order,
// checking each as the loader checks a table (a run edit must find the run it
// removes and keep the runs tiling their file, an entry must own only used
// runs no other entry owns, and cover its size) and stopping at the first
// incomplete or invalid record, which changes nothing. Touches no file; the
// caller validates the result as any table it reads.
FChangeLogReplay ReplayChangeLog(FTableContents& Table, int64 TableBytes, uint32 TableCrc,
                                 const uint8* Log, int64 LogBytes);
