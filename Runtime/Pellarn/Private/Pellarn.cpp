// FPellarn: the cache object behind IPellarn, and the module's factory.
#include <mutex>

#include "PellarnInternal.h"

TSharedRef<IPellarn> IPellarn::CreatePellarn()
{
    // The check-and-create is serialised so that racing callers always share
    // one instance. The weak reference never keeps the instance alive.
    static std::mutex FactoryMutex;
    static TWeakPtr<FPellarn> Instance;

    std::lock_guard<std::mutex> Guard(FactoryMutex);
    if (TSharedPtr<FPellarn> Live = Instance.lock())
    {
        return TSharedRef<IPellarn>(Live);
    }
    TSharedPtr<FPellarn> Created = MakeShared<FPellarn>();
    Instance = Created;
    return TSharedRef<IPellarn>(Created);
}

FPellarn::FPellarn() : Thread(this) {}

FPellarn::~FPellarn()
{
    Thread.Shutdown();
}
