// A platform file that stops the next table save in its tracks until the
// test lets it go: the thread that carries out the save (the worker, or the
// thread running a shutdown) waits inside it, so a test can queue work behind
// it or act while it is held, without sleeps.
#pragma once

#include <atomic>

#include "Core/PlatformFile.h"
#include "SequencePoints.h"

// Arm it, then Points.Wait(1) returns once the save is held; Points.Reached(2)
// lets it go on. Only the first save after arming is held.
class FHeldSave final : public FForwardingPlatformFile
{
public:
    FHeldSave() : FForwardingPlatformFile(GetPosixPlatformFile()) {}
    std::atomic<bool> bArmed{false};
    FSequencePoints Points;

    bool SwapFiles(const FString& A, const FString& B) override
    {
        Hold();
        return Lower.SwapFiles(A, B);
    }
    bool MoveFile(const FString& To, const FString& From) override
    {
        Hold();
        return Lower.MoveFile(To, From);
    }

private:
    void Hold()
    {
        if (bArmed.exchange(false))
        {
            Points.Reached(1);
            Points.Wait(2);
        }
    }
};
