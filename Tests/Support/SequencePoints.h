// Orders threads in a test without sleeps: one thread marks Reached(i), the
// other blocks in Wait(i) until it did.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

class FSequencePoints
{
public:
    void Reached(int Point)
    {
        {
            std::lock_guard<std::mutex> Guard(Mutex);
            Done.insert(Point);
        }
        Condition.notify_all();
    }
    void Wait(int Point)
    {
        std::unique_lock<std::mutex> Guard(Mutex);
        Condition.wait(Guard, [&] { return Done.count(Point) != 0; });
    }

private:
    std::mutex Mutex;
    std::condition_variable Condition;
    std::set<int> Done;
};
