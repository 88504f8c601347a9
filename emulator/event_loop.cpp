/*
 * Runs handlers, posted tasks and timers one after another on a single thread around poll. An
 * eventfd sits in slot 0 of the poll set so that Post and Stop can interrupt a wait from another
 * thread. Only the posted list is locked; the watched sockets and timers are touched by the loop's
 * thread alone while it runs.
 */
#include "emulator/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace zqemu {

// Non-blocking, so that a write to a full counter fails at once instead of stalling the caller.
EventLoop::EventLoop() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.Valid()) {
        throw std::runtime_error("eventfd failed, errno=" + ErrnoText());
    }
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void EventLoop::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    stop_ = true;
    uint64_t one = 1;
    ssize_t written = write(wake_.Get(), &one, sizeof(one));
    (void)written;  // a full counter wakes the loop just as well
    thread_.join();
    timers_.clear();
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.clear();
}

void EventLoop::Watch(int fd, std::function<void()> on_readable) { watched_[fd] = std::move(on_readable); }

void EventLoop::Unwatch(int fd) { watched_.erase(fd); }

void EventLoop::RunAfter(Clock::duration delay, std::function<void()> task) {
    timers_.emplace(Clock::now() + delay, std::move(task));
}

void EventLoop::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        posted_.push_back(std::move(task));
    }
    uint64_t one = 1;
    ssize_t written = write(wake_.Get(), &one, sizeof(one));
    (void)written;
}

void EventLoop::RunPosted() {
    // The list is swapped out so tasks run without the lock and may call Post themselves; what
    // they add runs in a later pass.
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        task();
    }
}

void EventLoop::RunDueTimers() {
    // The clock is read once, so a timer that sets itself again with a delay does not hold the
    // loop here.
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto task = std::move(timers_.begin()->second);
        // Removed before it runs, because the task may add timers of its own.
        timers_.erase(timers_.begin());
        task();
    }
}

void EventLoop::Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        fds.push_back({wake_.Get(), POLLIN, 0});
        for (const auto& entry : watched_) {
            fds.push_back({entry.first, POLLIN, 0});
        }
        int timeout_ms = -1;
        if (!timers_.empty()) {
            // Rounded up: a timer due in 0.3 ms waits 1 ms, where rounding down to 0 would spin.
            // An overdue timer gives 0, and no timer gives -1, which waits without limit.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
            timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
        }
        int ready = poll(fds.data(), fds.size(), timeout_ms);
        if (stop_) {
            break;
        }
        if (ready > 0) {
            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t count;
                ssize_t got = read(wake_.Get(), &count, sizeof(count));
                (void)got;
                RunPosted();
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                // A handler may unwatch or replace sockets: look each one up again.
                auto found = watched_.find(fds[i].fd);
                if (found != watched_.end()) {
                    // A copy, since a handler that unwatches its own socket would otherwise
                    // destroy the function while it runs.
                    auto handler = found->second;
                    handler();
                }
            }
        }
        RunDueTimers();
    }
}

}  // namespace zqemu
