// One IPv4 UDP socket: set-up, sending, request and reply, draining, and two
// receive loops (a blocking one on the caller's thread and a receive thread).
// No lock of its own: one thread at a time runs the set-up, send, request,
// drain and close operations; the receive thread only reads what it captured
// when it started.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class SocketUdp;

// Called for each datagram (ip = sender, data and len its bytes) and, with
// (nullptr, nullptr, 0 or -1), when a wait passed without data or a receive
// failed.  The pointers are valid only during the call.  The blocking loop
// ends when it returns true; the receive thread ignores the result.
using RecvCharMsgCallback =
    std::function<bool(const char* ip, const char* data, int& len, SocketUdp* socket, void* user)>;

// What lets a receive thread read a datagram's first `head` bytes into its
// own buffer and the next `room` bytes straight to `at` (its reader's place
// for them), the rest into its buffer again.
struct ReceivePlace {
    char* at = nullptr;
    size_t head = 0;
    size_t room = 0;
};
// `predict` gives the places of up to `count` datagrams to come, in order,
// and how many it gave; `take` is asked for each datagram so received
// (index, its head in the thread's buffer, its length) whether its reader
// took it where it lies.  The first it does not take, and every later one of
// that read, is gathered whole again and goes to the receive callback.
struct ReceivePlacement {
    std::function<unsigned(ReceivePlace* places, unsigned count)> predict;
    std::function<bool(unsigned index, const char* head, int len)> take;
};

// Sets SO_RCVTIMEO of `socket` to timeout_ms.
void SetSockTimeout(int64_t socket, unsigned timeout_ms);

class SocketUdp {
public:
    SocketUdp();
    // Closes the socket and joins the receive thread.  Called from the
    // socket's own receive callback it cannot join: the thread is left to end
    // by itself (it touches nothing of the object after the callback).
    ~SocketUdp();
    SocketUdp(const SocketUdp&) = delete;
    SocketUdp& operator=(const SocketUdp&) = delete;

    // A new non-blocking socket aimed at ip:port; an empty ip means broadcast
    // (255.255.255.255, SO_BROADCAST).  A port below 1 changes nothing.  False
    // when no socket can be made (the old one is closed then).
    bool InitSock(const std::string& ip, int& port, int timeout_ms);
    // The option set of every socket of this class.
    void SetSock(int timeout_ms, bool nonblocking);
    // Binds to local_ip:port (empty: any address; port 0: the system's
    // choice, written back).  A broadcast socket bound to a local unicast
    // address also receives the broadcasts that arrive on that address's
    // interface (Linux delivers those only to sockets bound to any address).
    bool BindSock(const std::string& local_ip, int& port);
    // Connects, creating a socket first when there is none.  A failure
    // closes the socket.
    bool Connect(sockaddr_in& addr);
    bool ConnectRemote(const std::string& ip, int& port);
    // InitSock, BindSock and Connect to the remote address in one call.
    bool InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port, int& remote_port,
                          int timeout_ms);

    bool Send(const char* data, uint64_t len);
    bool SendTo(const char* data, uint64_t len, const sockaddr_in* to);
    // One datagram through a temporary socket connected to `to`.
    static bool SendOnce(const char* data, uint64_t len, sockaddr_in& to);

    // Sends one datagram (1..65535 bytes) and returns the first datagram of
    // at least one byte that arrives within timeout_ms (at most reply_size
    // bytes, 1472 when 0; longer ones are dropped), or "" on failure.
    std::string DoRequest(const char* data, uint64_t len, unsigned timeout_ms, unsigned reply_size);
    // The same exchange into the caller's buffer (a reply is at most
    // `capacity` bytes): the reply's length, 0 on failure.  Allocates nothing.
    size_t DoRequestInto(const char* data, uint64_t len, unsigned timeout_ms, char* reply, size_t capacity);
    std::string DoRequestString(const std::string& request, unsigned timeout_ms, unsigned reply_size);
    // Reads and drops the datagrams already waiting, at most 64 (each logged
    // with its length and its text, escaped).
    void CleanSocketBuff();
    // Keeps the socket bound but lets no datagram queue on it (a filter that
    // drops all), and drops what waits: for a port another reader takes.
    bool DropEveryDatagram();
    // Closes the socket and stops the receive thread's loop (it is joined by
    // the destructor or the next StartSyncRecvCharMsg).
    void CloseSock();

    // The blocking loop: runs on the caller's thread for timeout_ms (500 when
    // 0), or until the callback returns true; an idle call after each wait
    // of 500 ms (the last: what is left) without data.
    void StartAsyncRecvCharMsg(unsigned timeout_ms, RecvCharMsgCallback callback, void* user);
    void RecvAsyncMsgTimeout(unsigned& timeout_ms);
    // The receive thread: one callback per datagram, and one after each
    // timeout_ms (500 when 0) without data, until the socket is closed.
    // `buffer_size` is the largest datagram it takes whole (0: 1472, or 9000
    // when the remote address text holds "127.0.0.1"; more than 65507, the
    // largest UDP payload, is taken as 65507); longer ones and empty ones
    // are failed receives, a callback with null data and a length of -1
    // (the idle call's is 0), which do not end the wait: once they alone
    // have come for timeout_ms, the idle call comes all the same.  With
    // `gather_us` the thread, once datagrams arrive back to
    // back, naps that long before it reads again instead of waking for each
    // one: a datagram waits at most about `gather_us` more.
    // With `placement`, the datagrams go where it predicts them (see
    // ReceivePlacement).  A loop started before is ended (after its current
    // wait, at most one of its time-outs) and joined first.  False, and
    // nothing started, without a callback or when called from this socket's
    // own receive loop (which cannot join itself).  Throws std::system_error
    // when no thread can be started.
    bool StartSyncRecvCharMsg(RecvCharMsgCallback callback, void* user, unsigned timeout_ms, size_t buffer_size = 0,
                              unsigned gather_us = 0, ReceivePlacement placement = {});
    // The receive thread's loop, run on the calling thread; false, and
    // nothing run, as for StartSyncRecvCharMsg.
    bool RecvSyncMsgTimeout(unsigned& timeout_ms);

    int handle() const { return handle_.load(); }
    // The receive thread's id (none before StartSyncRecvCharMsg); for the
    // starting thread only.
    std::thread::id receive_thread_id() const { return receive_thread_.get_id(); }
    bool connected() const { return connected_; }
    // The run flag: a receive loop was started and the socket not closed since.
    bool running() const;
    // The receive loop's state: 1 reads and calls back, 2 holds (keeps
    // waiting, reads nothing, calls nothing), 0 left or never started.  Hold
    // and resume change a running loop only.
    void SetReceiveHold(bool hold);
    int receive_state() const;

    // The socket on any address that takes the broadcasts for a broadcast
    // socket bound to a unicast address, and what picks them out.
    struct Companion {
        int fd = -1;
        unsigned ifindex = 0;     // the local address's interface
        in_addr_t broadcast = 0;  // its subnet broadcast, network order
    };

private:
    struct ReceiveState;

    // A new socket in handle_; false (logged with the errno) when the
    // system gives none.
    bool OpenSocket();
    void CloseHandles();
    // Ends a running loop and joins its thread.
    void JoinReceiveThread();
    // True (logged) on a thread running this socket's receive loop.
    bool OnOwnReceiveLoop() const;
    void OpenCompanion(in_addr_t local, uint16_t port);
    std::shared_ptr<ReceiveState> MakeReceiveState(unsigned timeout_ms, size_t buffer_size = 0, unsigned gather_us = 0);
    static void RunReceiveLoop(ReceiveState& state, SocketUdp* self);

    std::atomic<int> handle_{-1};
    bool connected_ = false;  // never reset: every user connects again after a new set-up
    sockaddr_in remote_{};
    void* user_ = nullptr;
    RecvCharMsgCallback thread_callback_;
    RecvCharMsgCallback blocking_callback_;
    std::thread receive_thread_;
    std::string remote_ip_;
    bool broadcast_ = false;
    Companion companion_;
    std::shared_ptr<ReceiveState> receive_;
};
