// The library's TCP client: one IPv4 stream socket bound to a chosen local
// address, connected to one peer, with blocking sends and receives bounded by
// time-outs.  No lock: an object is used by one thread at a time (a download
// hashes on a second thread of its own while it receives).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct FileMsgHead;
struct FileMsgHeader;

// A socket address as text: the IP, and with `with_port` ":" and the port.
// IPv4 and IPv6 (without brackets); any other family, or null, gives "".
std::string SockAddrToString(const sockaddr* address, bool with_port);

// "<code> <text of the code>", as the failure lines write an errno.
std::string SocketErrorText(int code);

// A dotted IPv4 text in network byte order; a text that is not one gives
// 255.255.255.255 (INADDR_NONE), which no connect or unicast send reaches.
in_addr_t DottedToAddress(const std::string& ip);

// timeout_ms as the socket layer takes it (0: no time-out).
timeval MillisecondsToTimeval(uint64_t timeout_ms);

// SO_SNDTIMEO and SO_RCVTIMEO of `fd` set to timeout_ms (0 or below: none);
// each failure is logged as "setsockopt(SO_SNDTIMEO) failed, errno=..." and
// "setsockopt(SO_RCVTIMEO) failed, errno=...".
void SetSendReceiveTimeouts(int fd, int timeout_ms);

// Binds `fd` to local_ip:port (an empty ip: any address).  A text that is
// not a dotted IPv4 address fails with EINVAL instead of binding to
// 255.255.255.255.  Returns 0 or the errno.
int BindIpv4(int fd, const std::string& local_ip, int port);

// Result codes of the int operations: 0 success, -1 invalid argument, -2 not
// sent, -3 receive failed (peer closed, time-out, socket error).  The file
// transfers add -4 to -7.
class SocketTcp {
public:
    SocketTcp();
    ~SocketTcp();
    SocketTcp(const SocketTcp&) = delete;
    SocketTcp& operator=(const SocketTcp&) = delete;

    // SO_REUSEADDR, the send buffer at 128 times its current size (clamped),
    // send and receive time-outs of timeout_ms.
    void SetSock(int timeout_ms);
    // Binds to local_ip:port; with a port of 0 or below the chosen port is
    // written back.
    bool BindSock(const std::string& local_ip, int& port);
    // A blocking connect (on Linux bounded by the send time-out).
    bool Connect(sockaddr_in& addr);
    // A new socket: SetSock (1000 ms for a time-out of 0 or below), BindSock,
    // Connect.  A remote port of 0 or below becomes 9900.  False at once,
    // with the errno in the log, when the system gives no socket.
    bool InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port, int& remote_port,
                          int timeout_ms);

    // Sends the whole buffer within the send time-out of the last SetSock,
    // however the peer takes it (SIGPIPE is never raised).
    bool Send(const char* msg, int len);
    // Sends a request and takes one receive's bytes (at most 1024) as reply,
    // waiting at most timeout_ms for them.
    int DoRequest(const char* data, int len, unsigned int timeout_ms, std::string& reply);
    // Receives into buf: until len bytes have come (all) or one receive has
    // yielded data (!all).  The whole read ends at timeout_ms, however slowly
    // the bytes come; a time-out of 0 takes only what is already there.
    int RecvBuff(char* buf, int len, unsigned int timeout_ms, bool all);

    int handle() const { return handle_; }
    bool connected() const { return connected_; }

    // File transfers over the camera's file channel, one per connection
    // (socket_tcp_file.cpp).  Results: 0 done, -1 invalid argument, -2 not
    // sent, -3 receive failed, -4 answer mismatch or refusal, -5 digest
    // failure, -6 not connected, -7 local file problem.
    // Uploads the file at local_file as file type send_file_type.
    int SendFile(const char* local_file, int send_file_type, int msg_index);
    // Uploads the text's bytes as given; its digest is of its UTF-8 form.
    int SendString(std::string& send_string, int send_type);
    // Downloads the camera's file of recv_file_type into local_file_name,
    // which it takes only once its digest matches: a failed download
    // leaves an older file of that name as it was, and no partial file.
    // A file the camera announces longer than max_length is refused (-4)
    // before any of it is written.
    int RecvFile(const char* local_file_name, int recv_file_type, int msg_index, uint64_t max_length = UINT64_MAX);

private:
    // Sends one file message and reads its 16-byte answer exactly (the two
    // halves apart: FileSend, then FileReply).
    int FileExchange(const uint8_t* message, size_t size, unsigned int timeout_ms, std::string& reply);
    int FileSend(const uint8_t* message, size_t size);
    int FileReply(unsigned int timeout_ms, std::string& reply);
    // The steps both uploads share: begin, one data message (sent, then its
    // answer checked: UploadDataSend, UploadDataReply), end.
    int UploadBegin(const uint8_t* begin, uint32_t reqid, unsigned int timeout_ms);
    int UploadData(uint8_t* message, uint32_t reqid, uint32_t index, size_t size, unsigned int timeout_ms,
                   const char* size_name);
    int UploadDataSend(uint8_t* message, uint32_t reqid, uint32_t index, size_t size, const char* size_name);
    int UploadDataReply(uint32_t reqid, uint32_t index, size_t size, unsigned int timeout_ms, const char* size_name);
    int UploadEnd(uint32_t reqid, unsigned int timeout_ms);
    int AnswerFileData(const FileMsgHeader& header);
    // The download's two phases: the request, its answer, the camera's file
    // head and the answer to that (the head in *head); then the data messages
    // up to the announced length into the file `fd`, and the digest check.
    int RecvFileHead(int recv_file_type, int msg_index, unsigned int timeout_ms, uint64_t max_length,
                     FileMsgHead* head);
    int RecvFileData(int fd, const FileMsgHead& head, unsigned int timeout_ms);

    // One receive of at most `size` bytes into buf, waiting only until
    // `deadline`: 0 with *got > 0, or -3 with its log line (peer closed,
    // time-out, socket error; `where` names the caller in it).
    int ReceiveSome(char* buf, size_t size, std::chrono::steady_clock::time_point deadline, const char* where,
                    size_t* got);
    void Close();

    bool connected_ = false;  // never reset: the operations test the handle as well
    int handle_ = -1;
    int send_timeout_ms_ = 0;  // of the last SetSock; 0: none
    sockaddr_in remote_{};
};
