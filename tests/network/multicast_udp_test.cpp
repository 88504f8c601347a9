// The multicast channel.  Everything that opens a channel runs between
// network namespaces made by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/network/multicast_udp.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "224.0.1.129";
constexpr unsigned kPort = 31977;

// What a channel's callback saw, for the test thread to wait on.
class Inbox {
public:
    MutlicastUdp::MsgCallback Callback() {
        return [this](const char* ip, const char* data, int& len, void* user) {
            std::lock_guard<std::mutex> lock(mutex_);
            Datagram d;
            d.ip = ip;
            d.bytes.assign(data, data + len);
            // The whole receive buffer: the bytes past the datagram.
            d.tail_zero = true;
            for (int i = len; i < MutlicastUdp::kReceiveBufferSize; ++i) {
                d.tail_zero = d.tail_zero && data[i] == 0;
            }
            d.user = user;
            received_.push_back(std::move(d));
            if (waiting_ != nullptr && received_.size() >= wanted_) {
                waiting_->set_value();
                waiting_ = nullptr;
            }
            return true;
        };
    }
    struct Datagram {
        std::string ip;
        std::vector<char> bytes;
        bool tail_zero = false;
        void* user = nullptr;
    };
    // Waits until `count` datagrams in all arrived (bounded).
    bool WaitFor(size_t count, std::chrono::milliseconds limit) {
        std::promise<void> arrived;
        std::future<void> done = arrived.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.size() >= count) {
                return true;
            }
            wanted_ = count;
            waiting_ = &arrived;
        }
        const bool ok = done.wait_for(limit) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ = nullptr;
        return ok;
    }
    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<Datagram> received_;
    size_t wanted_ = 0;
    std::promise<void>* waiting_ = nullptr;
};

void EnableInfoLog() { el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true"); }

// A started channel made on a thread inside `ns`.
std::unique_ptr<MutlicastUdp> StartIn(zqtest::Netns& ns, const std::string& local_ip, Inbox& inbox,
                                      void* user = nullptr) {
    std::unique_ptr<MutlicastUdp> channel;
    ns.Thread([&] {
          auto made = std::make_unique<MutlicastUdp>(kGroup, local_ip, kPort);
          if (made->start(inbox.Callback(), user, 500)) {
              channel = std::move(made);
          }
      }).join();
    return channel;
}

// Nothing here opens a socket.
TEST(MutlicastUdp, RefusesBadInputWithoutASocket) {
    zqtest::LogCapture logs;
    MutlicastUdp channel(kGroup, "10.75.0.1", kPort);
    EXPECT_FALSE(channel.start(MutlicastUdp::MsgCallback(), nullptr, 500));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " start failed, msgcb is NULL"));

    const char data[4] = {1, 2, 3, 4};
    logs.Clear();
    EXPECT_FALSE(channel.sendmsg(nullptr, 4));
    EXPECT_FALSE(channel.sendmsg(data, 0));
    EXPECT_FALSE(channel.sendmsg(data, -1));
    EXPECT_EQ(logs.Count(el::Level::Error, " send msg fail, input param illegal"), 3);
    EXPECT_FALSE(channel.sendmsg(data, 4));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " socket has close..."));

    logs.Clear();
    channel.stop();
    channel.stop();
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

// Datagrams between two links' ends: the length as received, the buffer
// zeroed past it, an empty sender text, the user pointer; loopback on, so the
// sender hears itself too.
TEST(MutlicastUdp, ExchangesDatagramsBetweenNamespaces) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& camera = lab.AddCamera("10.75.0.1/24", "10.75.0.2/24", &link);
        Inbox library_inbox, camera_inbox;
        int marker = 0;
        std::unique_ptr<MutlicastUdp> library = StartIn(lab.Library(), link.library_ip, library_inbox, &marker);
        std::unique_ptr<MutlicastUdp> peer = StartIn(camera, link.peer_ip, camera_inbox);
        ASSERT_TRUE(library && peer);

        const std::vector<char> big(100, static_cast<char>(0xFF));
        ASSERT_TRUE(peer->sendmsg(big.data(), static_cast<int>(big.size())));
        ASSERT_TRUE(library_inbox.WaitFor(1, 3s));
        const char small[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ASSERT_TRUE(peer->sendmsg(small, sizeof small));
        ASSERT_TRUE(library_inbox.WaitFor(2, 3s));

        const std::vector<Inbox::Datagram> got = library_inbox.Received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].bytes, big);
        EXPECT_EQ(got[1].bytes, std::vector<char>(small, small + sizeof small));
        for (const Inbox::Datagram& d : got) {
            EXPECT_TRUE(d.tail_zero);
            EXPECT_EQ(d.ip, "");
            EXPECT_EQ(d.user, &marker);
        }

        // The other way, and the sender's own copy.
        const char hello[5] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_TRUE(library->sendmsg(hello, sizeof hello));
        ASSERT_TRUE(library_inbox.WaitFor(3, 3s));
        // The peer heard its own two datagrams and this one.
        ASSERT_TRUE(camera_inbox.WaitFor(3, 3s));
        EXPECT_EQ(camera_inbox.Received().back().bytes, std::vector<char>(hello, hello + 5));
    });
}

// A second start replaces the socket and the thread; stop with no traffic
// ends the blocked receive promptly.
TEST(MutlicastUdp, RestartAndPromptStop) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& camera = lab.AddCamera("10.76.0.1/24", "10.76.0.2/24", &link);
        // Declared before the channels: a callback never outlives its inbox.
        Inbox inbox, second, third, camera_inbox;
        std::unique_ptr<MutlicastUdp> peer = StartIn(camera, link.peer_ip, camera_inbox);
        ASSERT_TRUE(peer);

        EnableInfoLog();
        zqtest::LogCapture logs;
        MutlicastUdp channel(kGroup, link.library_ip, kPort);
        ASSERT_TRUE(channel.start(inbox.Callback(), nullptr, 500));
        ASSERT_TRUE(channel.start(second.Callback(), nullptr, 500));
        EXPECT_EQ(logs.Count(el::Level::Info, " leave work_recv, udp port:31977"), 1);

        const char data[3] = {7, 8, 9};
        ASSERT_TRUE(peer->sendmsg(data, sizeof data));
        ASSERT_TRUE(second.WaitFor(1, 3s));
        EXPECT_TRUE(inbox.Received().empty());

        // The receive blocks with no traffic; stop must not wait it out.
        logs.Clear();
        const auto begin = std::chrono::steady_clock::now();
        channel.stop();
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_LT(took, 200ms);
        EXPECT_TRUE(logs.Contains(el::Level::Info, " stop recv heart, udp port:31977"));
        EXPECT_TRUE(logs.Contains(el::Level::Info, " leave work_recv, udp port:31977"));
        EXPECT_FALSE(channel.sendmsg(data, sizeof data));

        // A stopped channel starts again.
        ASSERT_TRUE(channel.start(third.Callback(), nullptr, 500));
        ASSERT_TRUE(peer->sendmsg(data, sizeof data));
        ASSERT_TRUE(third.WaitFor(1, 3s));
    });
}

// Two channels on one port, on two links: both bind, and each hears only the
// group traffic of its own link.
TEST(MutlicastUdp, ChannelsShareThePortAndHearOnlyTheirLink) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::NetLink link_a, link_b;
        zqtest::Netns& camera_a = lab.AddCamera("10.77.1.1/24", "10.77.1.2/24", &link_a);
        zqtest::Netns& camera_b = lab.AddCamera("10.77.2.1/24", "10.77.2.2/24", &link_b);
        Inbox inbox_a, inbox_b, peer_inbox_a, peer_inbox_b;
        std::unique_ptr<MutlicastUdp> a = StartIn(lab.Library(), link_a.library_ip, inbox_a);
        std::unique_ptr<MutlicastUdp> b = StartIn(lab.Library(), link_b.library_ip, inbox_b);
        std::unique_ptr<MutlicastUdp> peer_a = StartIn(camera_a, link_a.peer_ip, peer_inbox_a);
        std::unique_ptr<MutlicastUdp> peer_b = StartIn(camera_b, link_b.peer_ip, peer_inbox_b);
        ASSERT_TRUE(a && b && peer_a && peer_b);

        const char from_a[1] = {'a'};
        const char from_b[1] = {'b'};
        ASSERT_TRUE(peer_a->sendmsg(from_a, 1));
        ASSERT_TRUE(peer_b->sendmsg(from_b, 1));
        ASSERT_TRUE(inbox_a.WaitFor(1, 3s));
        ASSERT_TRUE(inbox_b.WaitFor(1, 3s));
        // A marker sent after them on each link: once it is in, anything
        // that was going to leak across would be in too.
        const char end[1] = {'z'};
        ASSERT_TRUE(peer_a->sendmsg(end, 1));
        ASSERT_TRUE(peer_b->sendmsg(end, 1));
        ASSERT_TRUE(inbox_a.WaitFor(2, 3s));
        ASSERT_TRUE(inbox_b.WaitFor(2, 3s));
        for (auto [inbox, own] : {std::pair<Inbox*, char>{&inbox_a, 'a'}, std::pair<Inbox*, char>{&inbox_b, 'b'}}) {
            const std::vector<Inbox::Datagram> got = inbox->Received();
            ASSERT_EQ(got.size(), 2u) << own;
            EXPECT_EQ(got[0].bytes, std::vector<char>{own});
            EXPECT_EQ(got[1].bytes, std::vector<char>{'z'});
        }
    });
}

}  // namespace
