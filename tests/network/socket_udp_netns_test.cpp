// Broadcast on two local networks, in namespaces made for the test: a
// broadcast socket bound to a local address hears the broadcasts of its own
// network only, and its broadcasts leave through its own interface only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "api/network/socket_udp.h"
#include "tests/network/udp_peer.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using zqtest::CallRecorder;
using zqtest::NetLab;
using zqtest::Netns;
using zqtest::RecvCall;
using zqtest::RunInNetLab;
using zqtest::UdpPeer;

// Network A: library 10.61.0.1/24, camera 10.61.0.2; network B: library
// 10.62.0.1/24, camera 10.62.0.2.
struct TwoNetworks {
    Netns* a = nullptr;
    Netns* b = nullptr;
};

TwoNetworks Build(NetLab& lab) {
    TwoNetworks nets;
    nets.a = &lab.AddCamera("10.61.0.1/24", "10.61.0.2/24");
    nets.b = &lab.AddCamera("10.62.0.1/24", "10.62.0.2/24");
    return nets;
}

// Sends each (destination, text) from a camera-side socket bound to `from`.
void CameraSends(const Netns& camera, const std::string& from, uint16_t port,
                 const std::vector<std::pair<std::string, std::string>>& datagrams) {
    std::thread sender = camera.Thread([&] {
        UdpPeer peer(from, 0, true);
        for (const auto& [to, text] : datagrams) {
            EXPECT_TRUE(peer.SendTo(to, port, text)) << to;
        }
    });
    sender.join();
}

TEST(SocketUdpInNetns, BroadcastSocketHearsItsOwnNetworksBroadcasts) {
    RunInNetLab([](NetLab& lab) {
        TwoNetworks nets = Build(lab);
        SocketUdp on_a, on_b;
        int camera_port = 3956;
        int port_a = 9800, port_b = 9800;
        ASSERT_TRUE(on_a.InitSock("", camera_port, 1000));
        ASSERT_TRUE(on_a.BindSock("10.61.0.1", port_a));
        ASSERT_TRUE(on_b.InitSock("", camera_port, 1000));
        ASSERT_TRUE(on_b.BindSock("10.62.0.1", port_b));

        CameraSends(*nets.a, "10.61.0.2", 9800,
                    {{"255.255.255.255", "a-limited"}, {"10.61.0.255", "a-subnet"}, {"10.61.0.1", "a-unicast"}});
        CameraSends(*nets.b, "10.62.0.2", 9800, {{"255.255.255.255", "b-limited"}, {"10.62.0.1", "b-unicast"}});

        // Until the expected datagrams are in (they cross the veth pairs in
        // their own time), then 300 ms more for any that should not come.
        auto collect = [](SocketUdp& socket, const std::set<std::string>& expected) {
            std::set<std::string> seen;
            auto record = [&seen](const RecvCall& call) {
                if (!call.null_data) {
                    seen.insert(call.ip + " " + call.data);
                }
            };
            CallRecorder until_expected;
            until_expected.Decide([&](const RecvCall& call) {
                record(call);
                return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
            });
            socket.StartAsyncRecvCharMsg(10000, until_expected.Callback(), nullptr);
            CallRecorder afterwards;
            afterwards.Decide([&](const RecvCall& call) {
                record(call);
                return false;
            });
            socket.StartAsyncRecvCharMsg(300, afterwards.Callback(), nullptr);
            return seen;
        };
        const std::set<std::string> on_a_expected = {"10.61.0.2 a-limited", "10.61.0.2 a-subnet",
                                                     "10.61.0.2 a-unicast"};
        const std::set<std::string> on_b_expected = {"10.62.0.2 b-limited", "10.62.0.2 b-unicast"};
        EXPECT_EQ(collect(on_a, on_a_expected), on_a_expected);
        EXPECT_EQ(collect(on_b, on_b_expected), on_b_expected);
    });
}

TEST(SocketUdpInNetns, BroadcastLeavesThroughTheBoundAddresssInterfaceOnly) {
    RunInNetLab([](NetLab& lab) {
        TwoNetworks nets = Build(lab);
        std::promise<std::string> heard_a, heard_b;
        std::promise<void> ready_a, ready_b;
        auto listen = [](std::promise<void>& ready, std::promise<std::string>& heard) {
            UdpPeer camera("0.0.0.0", 3956, true);
            ready.set_value();
            heard.set_value(camera.Receive(500ms).value_or("(nothing)"));
        };
        std::thread camera_a = nets.a->Thread([&] { listen(ready_a, heard_a); });
        std::thread camera_b = nets.b->Thread([&] { listen(ready_b, heard_b); });
        ready_a.get_future().wait();
        ready_b.get_future().wait();

        SocketUdp socket;
        int port = 3956;
        int local = 0;
        ASSERT_TRUE(socket.InitSock("", port, 1000));
        ASSERT_TRUE(socket.BindSock("10.61.0.1", local));
        ASSERT_TRUE(socket.Send("search", 6));
        camera_a.join();
        camera_b.join();
        EXPECT_EQ(heard_a.get_future().get(), "search");
        EXPECT_EQ(heard_b.get_future().get(), "(nothing)");
    });
}

TEST(SocketUdpInNetns, ReceiveThreadAndRequestTakeBroadcastReplies) {
    RunInNetLab([](NetLab& lab) {
        TwoNetworks nets = Build(lab);
        // A request whose answer comes back as a broadcast (as a force-IP
        // acknowledgement may).
        std::promise<void> ready;
        std::thread camera = nets.a->Thread([&] {
            UdpPeer peer("0.0.0.0", 3956, true);
            ready.set_value();
            sockaddr_in from{};
            if (peer.Receive(2s, &from).has_value()) {
                UdpPeer answer("10.61.0.2", 0, true);  // a bound source picks the interface
                EXPECT_TRUE(answer.SendTo("255.255.255.255", ntohs(from.sin_port), "ack by broadcast"));
            }
        });
        ready.get_future().wait();
        CallRecorder recorder;  // outlives the socket whose thread calls it
        SocketUdp socket;
        int port = 3956;
        int local = 0;
        ASSERT_TRUE(socket.InitSock("", port, 1000));
        ASSERT_TRUE(socket.BindSock("10.61.0.1", local));
        EXPECT_EQ(socket.DoRequestString("force ip", 1000, 0), "ack by broadcast");
        camera.join();

        // The receive thread of the same kind of socket, network B's
        // broadcasts left out.
        socket.StartSyncRecvCharMsg(recorder.Callback(), nullptr, 50);
        CameraSends(*nets.b, "10.62.0.2", static_cast<uint16_t>(local), {{"255.255.255.255", "from b"}});
        CameraSends(*nets.a, "10.61.0.2", static_cast<uint16_t>(local), {{"255.255.255.255", "from a"}});
        ASSERT_TRUE(recorder.WaitForDataCalls(1, 2s));
        socket.CloseSock();
        const std::vector<RecvCall> data = recorder.DataCalls();
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].data, "from a");
        EXPECT_EQ(data[0].ip, "10.61.0.2");  // the remote address when the loop began: the last sender
    });
}

}  // namespace
