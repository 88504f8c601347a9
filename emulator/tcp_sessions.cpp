/*
 * Runs each accepted connection on its own thread and makes sure the thread is joined, by a later
 * Start or by Stop. The mutex guards the list, the stopping flag and the closing of descriptors.
 */
#include "emulator/tcp_sessions.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

namespace zqemu {

void TcpSessions::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
}

// Joining under the lock cannot deadlock: done is set after the thread's last use of the mutex.
void TcpSessions::ReapDone() {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TcpSessions::Start(UniqueFd fd, Body body) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapDone();
    if (stopping_ || sessions_.size() >= limit_) {
        return false;
    }
    auto session = std::make_unique<Session>();
    session->fd = std::move(fd);
    Session* raw = session.get();
    const int descriptor = raw->fd.Get();
    session->thread = std::thread([this, raw, descriptor, body = std::move(body)] {
        // The validity test under the lock makes a second call harmless, so the closing end(false)
        // is right even when the body has already ended the connection.
        End end = [this, raw](bool reset) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (raw->fd.Valid()) {
                if (reset) {
                    ResetOnClose(raw->fd.Get());
                } else {
                    shutdown(raw->fd.Get(), SHUT_RDWR);
                }
                raw->fd.Reset();
            }
        };
        body(descriptor, end);
        end(false);
        raw->done = true;
    });
    // The lock is held from the limit check to here, so Stop cannot miss a session whose thread is
    // already running.
    sessions_.push_back(std::move(session));
    return true;
}

void TcpSessions::Stop() {
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& session : sessions_) {
            if (session->fd.Valid()) {
                shutdown(session->fd.Get(), SHUT_RDWR);
            }
        }
        // The list is taken out so the joins can run without the lock, which the ending threads
        // need in order to close their descriptors.
        sessions.swap(sessions_);
    }
    for (auto& session : sessions) {
        session->thread.join();
    }
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    // send may take part of the data, so the loop goes on from where it stopped; an interrupted
    // call is repeated.
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void ResetOnClose(int fd) {
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

void DropEverySegment(int fd, bool on) {
    if (!on) {
        int unused = 0;
        setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused));
        return;
    }
    sock_filter drop[] = {{BPF_RET | BPF_K, 0, 0, 0}};  // keep 0 bytes of every packet
    sock_fprog program{1, drop};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}

}  // namespace zqemu
