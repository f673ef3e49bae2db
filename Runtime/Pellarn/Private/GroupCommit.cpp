// Group commit of table saves: with MaxSaveDelayMs above 0, a write or a
// removal that the worker carries out while further changes wait in the
// queue leaves its table save owed instead of paying it, and the worker pays
// the owed save once no change is waiting, or the delay has run out.
//
// With the setting at 0 (the default), and whenever the queue holds no
// other change, every change saves at once, exactly as without this file.
// What makes deferring safe is the rule in WriteData: blocks freed since the
// last save are recorded free by a save before new bytes are written into
// them, so the table file on disk never names a block holding other bytes.
#include <chrono>

#include "PellarnInternal.h"

namespace
{
int64 SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void FFileTable::SaveAfterChange()
{
    ChangeLog.EndChange();
    if (!bMayDeferSave)
    {
        SaveChanges();
        return;
    }
    if (!bSaveOwed.load(std::memory_order_relaxed))
    {
        SaveOwedSinceMs.store(SteadyNowMs(), std::memory_order_relaxed);
        bSaveOwed.store(true, std::memory_order_relaxed);
    }
}

bool FFileTable::FlushOwedSave()
{
    if (!bSaveOwed.load(std::memory_order_relaxed))
    {
        return false;
    }
    SaveChanges();
    return true;
}

bool FPellarnThread::MayDeferSave() const
{
    const int64 MaxDelayMs = MaxSaveDelayMs.load(std::memory_order_relaxed);
    if (MaxDelayMs <= 0 || QueuedChanges.load(std::memory_order_acquire) == 0)
    {
        return false;
    }
    return !IsSaveOwed() || SteadyNowMs() - GetSaveOwedSinceMs() < MaxDelayMs;
}

void FPellarnThread::SaveIfDue()
{
    if (!IsSaveOwed())
    {
        return;
    }
    const bool bChangeWaiting = QueuedChanges.load(std::memory_order_acquire) > 0;
    const bool bOverdue =
        SteadyNowMs() - GetSaveOwedSinceMs() >= MaxSaveDelayMs.load(std::memory_order_relaxed);
    if (bChangeWaiting && !bOverdue)
    {
        return;
    }
    TWriteScopeLock Guard(CacheLock);
    FileTable.FlushOwedSave();
}
