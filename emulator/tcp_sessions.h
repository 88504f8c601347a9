// The connections a TCP front end serves, each lock-step on a thread of its
// own: started, counted against a limit, ended by the body or shut down all
// at once by Stop.  A connection's descriptor is closed only under the lock,
// so Stop never shuts down a number that has been reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "emulator/net_util.h"

namespace zqemu {

class TcpSessions {
public:
    // Ends the connection at once: an orderly close, or a reset.  Any later
    // call does nothing.
    using End = std::function<void(bool reset)>;
    using Body = std::function<void(int fd, const End& end)>;

    explicit TcpSessions(size_t limit) : limit_(limit) {}
    ~TcpSessions() { Stop(); }
    TcpSessions(const TcpSessions&) = delete;
    TcpSessions& operator=(const TcpSessions&) = delete;

    // Accepts sessions again after a Stop.
    void Open();
    // Runs `body` for the accepted `fd` on a thread of its own, then closes
    // the connection.  False, and the descriptor closed, while stopped or
    // with `limit` sessions running.
    bool Start(UniqueFd fd, Body body);
    // Shuts every connection down and joins every thread; idempotent.
    void Stop();

private:
    struct Session {
        UniqueFd fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void ReapDone();  // with mutex_ held

    const size_t limit_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Session>> sessions_;
    bool stopping_ = false;  // under mutex_
};

// Every byte of `data`, or false; never raises SIGPIPE.
bool SendAll(int fd, const uint8_t* data, size_t size);

// Makes the next close of `fd` a reset (SO_LINGER with a zero time).
void ResetOnClose(int fd);

// With `on`, a socket filter on `fd` drops every segment that arrives before
// TCP sees it (a listener's SYNs too): the peer gets no answer and no
// acknowledgement, as if the path had gone.  Off removes it.
void DropEverySegment(int fd, bool on);

}  // namespace zqemu
