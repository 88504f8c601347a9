// One IPv4 UDP socket joined to a multicast group on one local interface: it
// sends to the group through that interface and hands every datagram it
// receives to a callback on its own thread.  The time-sync master owns two.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class MutlicastUdp {
public:
    // (sender address text, datagram bytes, datagram length, user pointer);
    // the result is ignored.  The sender text is always empty.
    using MsgCallback = std::function<bool(const char*, const char*, int&, void*)>;

    static constexpr int kInvalidSocket = -1;
    static constexpr int kReceiveBufferSize = 1472;
    // The receive thread looks at its stop flag at least this often.
    static constexpr int kReceiveTimeoutMs = 500;

    MutlicastUdp(std::string mutlicast_addr, std::string local_addr, unsigned port);
    ~MutlicastUdp();
    MutlicastUdp(const MutlicastUdp&) = delete;
    MutlicastUdp& operator=(const MutlicastUdp&) = delete;

    // Opens, binds (0.0.0.0:port, shared with other channels on the port),
    // joins the group on the local interface and starts the receive thread.
    // A started channel is stopped first.  `timeout` is accepted for callers
    // that pass one; the receive time-out is kReceiveTimeoutMs.
    bool start(MsgCallback msgcb, void* user, unsigned timeout);
    // One datagram to the group and port through the local interface; true
    // only when all `len` bytes were handed to the socket.  From any thread
    // between start and stop, never beside them: stop closes the descriptor,
    // and a send still under way could reach its number reused (the master
    // of the time sync joins its sending thread before it stops a channel).
    bool sendmsg(const char* data, int len);
    // Ends the receive thread and closes the socket.  Safe when never started
    // or already stopped.
    void stop();

private:
    void work_recv();

    std::atomic<int> sock_{kInvalidSocket};
    unsigned port_;
    std::string mutlicast_addr_;
    std::string local_addr_;
    void* user_ = nullptr;
    MsgCallback msgcb_;
    std::atomic<bool> stop_{false};
    std::thread recvthread_;
};
