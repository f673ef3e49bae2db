// The remote tier in a build without its client library: asking for it
// reports once that it is unavailable, and the cache runs on its own.
#include <atomic>

#include "PellarnInternal.h"
#include "RemoteTier.h"

bool IsRemoteTierAvailable()
{
    return false;
}

TUniquePtr<IRemoteTier> CreateRemoteTier(const FPellarnSettings& Settings, IRemoteTierHost&)
{
    static std::atomic<bool> bReported{false};
    if (!Settings.RemoteAddress.IsEmpty() && !bReported.exchange(true))
    {
        TSL_LOG(Warning,
                "Remote tier unavailable: this build has no Redis client; the cache runs on "
                "its own");
    }
    return nullptr;
}
