// One thread that waits on a set of sockets and timers and runs their
// handlers: what each front end's sockets are served by.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/net_util.h"

namespace zqemu {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void Start();
    // Ends the thread and joins it; tasks and timers not yet run are dropped.
    void Stop();

    // These three belong to the loop's thread (or come before Start).
    void Watch(int fd, std::function<void()> on_readable);
    void Unwatch(int fd);
    void RunAfter(Clock::duration delay, std::function<void()> task);

    // Any thread: `task` runs on the loop's thread.
    void Post(std::function<void()> task);

private:
    void Run();
    void RunPosted();
    void RunDueTimers();

    UniqueFd wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    std::map<int, std::function<void()>> watched_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
};

}  // namespace zqemu
