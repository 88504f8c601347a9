// A TPACKET_V3 receive ring on an AF_PACKET socket for the UDP datagrams of
// a few local ports: the kernel writes every datagram the ring's classic BPF
// program passes (packet_ring_filter.h) into blocks shared with the process,
// and one receive thread hands each datagram to its channel's callback
// straight from the block, with no system call per datagram.  Opening one
// needs CAP_NET_RAW.
//
// Threads: Open, Start, SetReceiveHold and Close from one thread at a time;
// the receive thread reads only what Start captured, and the callback goes
// when the thread ends.  Close from inside the callback stops the thread,
// which ends once the callback returns; a later Close, or the destructor on
// another thread, joins it, and the destructor on the thread itself leaves
// it to end by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace FQAPI {

class PacketRing {
public:
    struct Channel {
        uint16_t local_port = 0;  // host order
        unsigned timeout_ms = 0;  // the callback gets a null datagram after each wait this long without one
    };
    struct Options {
        std::string local_ip;      // the host's address the datagrams come to: its interface is read
        std::string remote_ip;     // the only sender kept
        uint16_t remote_port = 0;  // its source port
        std::vector<Channel> channels;
        size_t datagram_bytes = 0;  // the largest UDP payload taken whole; longer ones are failed receives
        size_t packet_bytes = 0;    // the largest IP packet the sender sends: more than the MTU refuses the ring
        // How long the kernel fills a block before it hands it over: the
        // longest a datagram waits before the thread sees it, and the thread
        // wakes about once per this time.  Each wake-up costs about what
        // reading 20 datagrams does, so a 1 Gbit/s stream is read in blocks
        // of about 500 KB (the socket path's gathering nap waits less, but
        // per read).
        unsigned retire_ms = 4;
    };
    // Per datagram of channel `channel` (data valid during the call), with
    // data null and len 0 after a wait without one, and with data null and
    // len -1 for a failed receive (an empty datagram or one longer than
    // datagram_bytes), which does not end the wait.
    using Callback = std::function<void(int channel, const uint8_t* data, int len)>;

    PacketRing();
    ~PacketRing();
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    // Whether this process may open a packet socket.
    static bool CanOpen();
    // Opens the ring: false, with the reason in `why`, when the process may
    // not, the interface of local_ip is not found or its MTU is below
    // packet_bytes (the ring keeps no fragments), or the kernel refuses it.
    bool Open(const Options& options, std::string* why);
    // Starts the receive thread; throws std::system_error when none starts.
    void Start(Callback callback);
    // Hold: the thread keeps waiting and reads nothing (the kernel drops what
    // the full ring cannot take); false resumes.
    void SetReceiveHold(bool hold);
    // Tells the receive thread to end after the datagram it is in, and waits
    // for nothing: an owner holding a lock the thread's callback may take
    // stops it so, and closes it once the lock is let go.
    void Stop();
    // Stops and joins the receive thread and releases the ring; true then.
    // Called on the receive thread itself (from its callback) it only stops
    // it, false: a later Close from another thread (or the destructor, which
    // then leaves the thread to end by itself) joins it.
    bool Close();
    bool open() const { return state_ != nullptr; }
    // The receive thread's id (none before Start); for the owner's leases.
    std::thread::id receive_thread_id() const { return thread_.get_id(); }

private:
    struct State;
    static void Run(State& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace FQAPI
