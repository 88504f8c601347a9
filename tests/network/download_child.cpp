// The helper program of the download tests that end the process part-way:
// one download over the camera's file channel, as an application makes it.
//   download_child <local ip> <camera ip> <file type> <local name>
// Exits with 0 when the download succeeded, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/network/socket_tcp.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: download_child <local ip> <camera ip> <file type> <local name>\n");
        return 2;
    }
    SocketTcp socket;
    int local_port = 0;
    int remote_port = 9900;
    if (!socket.InitWithBindConn(argv[1], argv[2], local_port, remote_port, 3000)) {
        return 1;
    }
    const int rc = socket.RecvFile(argv[4], std::atoi(argv[3]), 0);
    std::printf("download: %d\n", rc);
    return rc == 0 ? 0 : 1;
}
