// Makes the system refuse sockets: while a RefuseSockets lives, every
// socket() of the network test program fails with EMFILE.  The program is
// linked with --wrap=socket (tests/network/extra.cmake), so this reaches the
// library's calls and nothing else in the process (the sanitizers' own
// descriptors keep working, as a descriptor limit would not let them).
#pragma once

namespace zqtest {

class RefuseSockets {
public:
    RefuseSockets();
    ~RefuseSockets();
    RefuseSockets(const RefuseSockets&) = delete;
    RefuseSockets& operator=(const RefuseSockets&) = delete;
};

}  // namespace zqtest
