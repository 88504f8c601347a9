// A reader of a named pipe that nobody writes: code that opens a pipe as it
// would open a file waits in the open for ever.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace zqtest {

// Runs `read` (which is handed `fifo` to read) on a thread of its own and
// waits up to 10 s for it to end.  A read still waiting then is let go by a
// writer that opens and closes the pipe, so the test ends either way.  True
// when it ended in time.
template <typename Read>
bool EndsWithoutAWriter(const std::string& fifo, Read&& read) {
    std::future<void> done = std::async(std::launch::async, std::forward<Read>(read));
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    done.wait();
    return ended;
}

}  // namespace zqtest
