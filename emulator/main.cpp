// zq_camera_emulator: plays the cameras described on its command line (and
// in a JSON file) until SIGTERM or SIGINT.  Prints "ready" once every socket
// is bound, then one line per request it answers.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/camera_description.h"
#include "emulator/emulator.h"
#include "emulator/net_util.h"

namespace {

void Usage(std::ostream& out) {
    out << "usage: zq_camera_emulator [--config FILE.json] [--quiet] FAMILY:IP[,KEY=VALUE...] ...\n"
           "  FAMILY is gvcp, ff (the 0xFF-reply camera) or second; every address must be local.\n"
           "  gvcp:IP alone is a complete K7 camera (profile 1005) that opens and streams;\n"
           "  gvcp:IP,profile=none is one that answers discovery only.\n"
           "  For example: gvcp:10.0.0.5,scene=640x480@1500 second:10.0.0.6\n"
           "  keys:\n"
        << zqemu::DescriptionKeysHelp()
        << "  FILE.json: {\"cameras\": [{\"family\": \"gvcp\", \"ip\": \"10.0.0.5\", \"count\": 3, ...}]}\n";
}

// Reads the file unchanged, whitespace included. The exception for an unreadable path is caught in
// main and ends in exit code 2.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::invalid_argument("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Returns 0 after --help or a stop by signal, 1 when the emulator cannot start, and 2 when the
// arguments are unusable or describe no camera.
int main(int argc, char** argv) {
    std::vector<zqemu::CameraDescription> descriptions;
    bool quiet = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string argument = argv[i];
            // Arguments are handled left to right, so a bad one before --help still ends in the
            // error path.
            if (argument == "--help" || argument == "-h") {
                Usage(std::cout);
                return 0;
            }
            if (argument == "--quiet") {
                quiet = true;
            } else if (argument == "--config") {
                if (++i >= argc) {
                    throw std::invalid_argument("--config needs a file");
                }
                for (auto& description : zqemu::ParseDescriptionJson(ReadText(argv[i]))) {
                    descriptions.push_back(std::move(description));
                }
            } else {
                descriptions.push_back(zqemu::ParseCameraDescription(argument));
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "zq_camera_emulator: " << error.what() << "\n";
        Usage(std::cerr);
        return 2;
    }
    // Reached with no arguments, with --quiet alone, or with a file that yields no cameras.
    if (descriptions.empty()) {
        Usage(std::cerr);
        return 2;
    }

    // The front ends' threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocking has to come before the emulator starts its threads. sigwait also needs it: a signal
    // that arrives during startup stays pending until the wait below instead of killing the
    // process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared before the emulator, so it is destroyed after it; the log callback holds a
    // reference to it and may run on front-end threads.
    std::mutex out_mutex;
    // Stays empty with --quiet, which UdpFrontEnd::Log tests before calling it.
    zqemu::LogSink log;
    if (!quiet) {
        log = [&out_mutex](const std::string& line) {
            std::lock_guard<std::mutex> lock(out_mutex);
            std::fprintf(stdout, "%s\n", line.c_str());
            // Output to a pipe is buffered in blocks, so without the flush a reading program would
            // see lines late.
            std::fflush(stdout);
        };
    }
    zqemu::Emulator emulator(log);
    for (const auto& description : descriptions) {
        zqemu::AddDescribedCameras(emulator, description);
    }
    try {
        emulator.Start();
    } catch (const std::exception& error) {
        std::cerr << "zq_camera_emulator: " << error.what() << "\n";
        return 1;
    }
    {
        // The front ends are already running and may log, so the lock is held over the whole list
        // to keep request lines from landing between the cameras and "ready".
        std::lock_guard<std::mutex> lock(out_mutex);
        if (!zqemu::InTestNamespace()) {
            // Discovery would then find nothing: say so instead of staying silent.
            std::fprintf(stderr,
                         "zq_camera_emulator: not inside a network namespace made for it, so it neither listens for "
                         "nor sends broadcasts: only requests sent to a camera's own address are answered\n");
        }
        for (size_t i = 0; i < emulator.CameraCount() && !quiet; ++i) {
            zqemu::Identity id = emulator.Camera(i).GetIdentity();
            std::fprintf(stdout, "camera %s %s mac %s id %s sn %s\n", zqemu::FamilyName(id.family),
                         zqemu::FormatIpv4(id.ip).c_str(), zqemu::FormatMac(id.mac).c_str(), id.camera_id.c_str(),
                         id.serial_number.c_str());
        }
        // Printed even with --quiet, so a program that starts the emulator can wait for it.
        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // Stop runs without out_mutex held, because a front-end thread finishing a request may need it
    // to log.
    emulator.Stop();
    if (!quiet) {
        std::lock_guard<std::mutex> lock(out_mutex);
        std::fprintf(stdout, "stopped by %s\n", strsignal(signal_number));
        std::fflush(stdout);
    }
    return 0;
}
