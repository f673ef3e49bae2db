// TMulticastDelegate: a list of handlers called in the order they were added.
//
// Not synchronised: bind and unbind handlers before the owner may broadcast,
// not while a broadcast can run. Broadcast calls the handlers on the calling
// thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "Core/CoreTypes.h"

class FDelegateHandle
{
public:
    FDelegateHandle() = default;
    bool IsValid() const { return Id != 0; }
    friend bool operator==(FDelegateHandle A, FDelegateHandle B) { return A.Id == B.Id; }

private:
    template <typename...>
    friend class TMulticastDelegate;
    explicit FDelegateHandle(uint64 InId) : Id(InId) {}
    uint64 Id = 0;
};

template <typename... ParamTypes>
class TMulticastDelegate
{
public:
    using FHandler = std::function<void(ParamTypes...)>;

    FDelegateHandle Add(FHandler Handler)
    {
        const FDelegateHandle Handle(++LastId);
        Handlers.push_back({Handle, std::move(Handler)});
        return Handle;
    }

    // True when the handle named a bound handler.
    bool Remove(FDelegateHandle Handle)
    {
        for (auto It = Handlers.begin(); It != Handlers.end(); ++It)
        {
            if (It->Handle == Handle)
            {
                Handlers.erase(It);
                return true;
            }
        }
        return false;
    }

    void Clear() { Handlers.clear(); }
    bool IsBound() const { return !Handlers.empty(); }

    void Broadcast(ParamTypes... Params) const
    {
        for (const FBinding& Binding : Handlers)
        {
            Binding.Handler(Params...);
        }
    }

private:
    struct FBinding
    {
        FDelegateHandle Handle;
        FHandler Handler;
    };
    std::vector<FBinding> Handlers;
    uint64 LastId = 0;
};
