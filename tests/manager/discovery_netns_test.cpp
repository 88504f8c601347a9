// FqGetDeviceList against the camera emulator across network namespaces: the
// three reply forms, broadcast answers, several networks, the list's limits
// and its log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/manager/device_manager.h"
#include "api/manager/discovery_replies.h"
#include "api/manager/zq_globals.h"
#include "emulator/wire_gvcp.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::ReadTextField;
using zqtest::Ip;

// The id behind the 0xFF-form camera's expected entry: the last two bytes give its handle
// (0x1234), bytes 4 and 5 its firmware text ("000a"), and all eight in hex make the 16-digit id of
// the log line. Changing a byte here means changing kThreeForms and the logged text in the
// repeated-search test too.
constexpr uint8_t kFfIdBytes[8] = {0x00, 0x00, 0x35, 0x01, 0x00, 0x0a, 0x12, 0x34};

// Values as they stand in the public list entry, after the library has reshaped them: `ip` carries
// the port, and an id or serial can differ from what the emulated camera was given.
struct Expected {
    uint64_t handle;
    int type;
    const char* ip;
    const char* camera_id;
    const char* serial;
    const char* mac;
    const char* firmware;
    const char* tag;
    const char* netmask;
    const char* gateway;
};

// Uses EXPECT throughout, so one wrong field does not hide the others. The tag names the device
// when a handle or type, which are bare numbers, does not match.
void ExpectEntry(const ZqDeviceInfo& entry, const Expected& want) {
    EXPECT_EQ(entry.handle, want.handle) << want.tag;
    EXPECT_EQ(entry.dev_type, want.type) << want.tag;
    EXPECT_EQ(ReadTextField(entry.ip), want.ip);
    EXPECT_EQ(ReadTextField(entry.cameraid), want.camera_id);
    EXPECT_EQ(ReadTextField(entry.serial_number), want.serial);
    EXPECT_EQ(ReadTextField(entry.mac), want.mac);
    EXPECT_EQ(ReadTextField(entry.firmware_ver), want.firmware);
    EXPECT_EQ(ReadTextField(entry.info), want.tag);
    EXPECT_EQ(ReadTextField(entry.netmask), want.netmask);
    EXPECT_EQ(ReadTextField(entry.gateway), want.gateway);
}

// A GVCP camera, an 0xFF-form camera and a second-family device on one
// network; `route` is how the first two answer.
void AddThreeForms(zqemu::Emulator& emulator, zqemu::Route route) {
    // Two values are chosen to show reshaping. The 16-character id is listed as its first eight
    // and last four characters, ZQ01AB00 + 0010 = "ZQ01AB000010", and the lower-case serial is
    // listed as "SN000010".
    zqemu::Identity gvcp = zqemu_test::GvcpIdentity(Ip("10.71.0.10"), 0x025a51000010);
    gvcp.camera_id = "ZQ01AB0000000010";
    gvcp.serial_number = "sn000010";
    zqemu::Identity ff = zqemu_test::GvcpIdentity(Ip("10.71.0.11"), 0x025a51000011);
    ff.family = zqemu::Family::kFfReply;
    std::copy(std::begin(kFfIdBytes), std::end(kFfIdBytes), ff.ff_id.begin());
    ff.serial_number = "SNFF0011";
    zqemu::Identity second = zqemu_test::SecondIdentity(Ip("10.71.0.12"), 0x025a51000012, "TR000000012");
    // Only the first two cameras get these knobs; the second-family device keeps the emulator's
    // default way of answering.
    zqemu::Knobs knobs;
    knobs.discovery = route;
    // The order of adding fixes the indexes the tests use later: Camera(0) is the GVCP camera and
    // Camera(1) the 0xFF one.
    emulator.AddCamera(gvcp, knobs);
    emulator.AddCamera(ff, knobs);
    emulator.AddCamera(second);
}

// Sorted by handle, not by the order in which cameras are added or answer: 0x1234 comes first
// although its camera is added second. The other two handles are the devices' MAC addresses read
// as numbers. Netmask and gateway are expected from the GVCP camera alone. The 11-character TR id
// is listed whole, while the 0xFF id is shortened like the GVCP one, 00003501 + 1234.
const Expected kThreeForms[] = {
    {0x1234, ZQ_DEVICE_K6, "10.71.0.11:3956", "000035011234", "SNFF0011", "02:5a:51:00:00:11", "000a",
     "camera_K6_10.71.0.11_3956", "", ""},
    {0x025a51000010, ZQ_DEVICE_K7, "10.71.0.10:3956", "ZQ01AB000010", "SN000010", "02:5a:51:00:00:10", "V1.1.3_240105",
     "camera_K7_10.71.0.10_3956", "255.255.255.0", "10.71.0.1"},
    {0x025a51000012, ZQ_DEVICE_TR, "10.71.0.12:8088", "TR000000012", "", "025a51000012", "",
     "camera_TR_10.71.0.12_8088", "", ""},
};

// One body for both answer routes. The expected table does not depend on `route`, so the list has
// to come out the same however the replies travel.
void ListsTheThreeForms(zqemu::Route route) {
    zqtest::RunInNetLab([route](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.71.0.1/24", "10.71.0.10/24");
        // The namespace starts with .10 alone; this adds .11 and .12, so that each emulated camera
        // has an address of its own to answer from.
        ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.71.0.11"), 2));
        zqemu::Emulator emulator;
        AddThreeForms(emulator, route);
        zqtest::StartIn(side, emulator);

        ZqDeviceInfo* list = nullptr;
        // Starts at a value no search returns, so an untouched count cannot pass for a result.
        int count = -1;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        // Stops here on a wrong count, because the loop below indexes three entries.
        ASSERT_EQ(count, 3);
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 3; ++i) {
            ExpectEntry(list[i], kThreeForms[i]);
        }
        // The 0xFF camera was answered at its port 9800.
        zqemu::CameraModel& ff = emulator.Camera(1);
        // Waits rather than looking once: the host's answer is a datagram of its own and may be
        // recorded only after the list call has returned. The comparison is with the whole
        // datagram, so a longer one with the same start does not count.
        EXPECT_TRUE(ff.WaitFor(
            [&ff] {
                for (const auto& datagram : ff.Recorded()) {
                    if (datagram.bytes == std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xFF}) {
                        return true;
                    }
                }
                return false;
            },
            2s));
        // The search's own records hold the host address a device was found from, which
        // ExpectEntry does not look at. Indexing the map adds a blank record for a missing handle,
        // so the empty `local_ip` of 0x1234 means something only because the loop above has
        // already found that handle in the list.
        auto found = FQAPI::DeviceManager::GetInstance().FoundDevices();
        EXPECT_EQ(found[0x025a51000010].local_ip, "10.71.0.1");
        EXPECT_EQ(found[0x025a51000012].local_ip, "10.71.0.1");
        EXPECT_TRUE(found[0x1234].local_ip.empty());
        EXPECT_EQ(FQAPI::GetGlobalLastError(), "success, no error.");
        // The search threads are joined while the emulator and the namespaces still exist; the
        // emulator is stopped after that.
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

TEST(DiscoveryNetns, ListsTheThreeReplyForms) { ListsTheThreeForms(zqemu::Route::kUnicast); }

TEST(DiscoveryNetns, ListsThemWhenTheyAnswerByBroadcast) { ListsTheThreeForms(zqemu::Route::kBroadcast); }

TEST(DiscoveryNetns, RepeatedSearchWithTheSameDevicesLogsTheListOnce) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.71.0.1/24", "10.71.0.10/24");
        ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.71.0.11"), 2));
        zqemu::Emulator emulator;
        AddThreeForms(emulator, zqemu::Route::kAsAsked);
        zqtest::StartIn(side, emulator);
        // Captured from before the first search, so the count below covers both rounds of the
        // loop.
        zqtest::LogCapture log;
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
            EXPECT_EQ(count, 3);
        }
        // Both rounds find the same three devices: the first logs the list, the second adds
        // nothing, hence 1 and not 2.
        EXPECT_EQ(log.Count(el::Level::Warning, "Find device count 3"), 1) << log.Dump();
        // The handle is logged in decimal, 4660 being 0x1234, and the camera id with all its 16
        // digits, not the 12 of the list entry. The trailing "handle:" shows that another device's
        // block follows directly.
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 "\n handle: 4660\n cameraid: 00003501000a1234\n serial_number: SNFF0011\n "
                                 "firmware_ver: 000a\n mac: 02:5a:51:00:00:11\n netmask: \n gateway: \n localip: \n "
                                 "info: camera_K6_10.71.0.11_3956\n handle: "))
            << log.Dump();

        // A camera that stops answering changes the list: logged again.
        emulator.Camera(0).EditKnobs([](zqemu::Knobs& k) { k.discovery = zqemu::Route::kNone; });
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(log.Count(el::Level::Warning, "Find device count 2"), 1) << log.Dump();
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

// A search that starts while another runs leaves the other's result whole:
// the first lists both cameras, also when the second starts after the first
// filed the GVCP camera's reply (the 0xFF camera answers later, and the
// host's answer to it shows the GVCP reply was filed before).  The second,
// a broadcast too, takes the first's result; one aimed at the GVCP camera
// waits, then lists only what it found.
TEST(DiscoveryNetns, ASearchStartedDuringAnotherLeavesItsResultWhole) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.74.0.1/24", "10.74.0.10/24");
        ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.74.0.11"), 1));
        zqemu::Emulator emulator;
        emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.74.0.10"), 0x025a51740010));
        zqemu::Identity ff_identity = zqemu_test::GvcpIdentity(Ip("10.74.0.11"), 0x025a51740011);
        ff_identity.family = zqemu::Family::kFfReply;
        std::copy(std::begin(kFfIdBytes), std::end(kFfIdBytes), ff_identity.ff_id.begin());
        // The delay spreads the two replies apart. Without it the second search could hardly be
        // started at a moment when one camera is filed and the other is still to come.
        zqemu::Knobs late;
        late.reply_delay = 150ms;
        zqemu::CameraModel& ff = emulator.AddCamera(ff_identity, late);
        zqtest::StartIn(side, emulator);
        FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
        // Counts the host's answers since the emulator started. The recording is not cleared
        // between cases, so callers compare with an earlier count instead of with zero.
        auto answers_to_ff = [&ff] {
            const auto recorded = ff.Recorded();
            return std::count_if(recorded.begin(), recorded.end(), [](const zqemu::RecordedDatagram& datagram) {
                return datagram.bytes == std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0xFF};
            });
        };
        // Tells failures apart: -2 is a failed call, -1 a call that succeeded without writing the
        // count.
        auto list_count = [] {
            ZqDeviceInfo* list = nullptr;
            int count = -1;
            return FqGetDeviceList(&list, &count) == ZQ_SUCCESS ? count : -2;
        };
        struct Case {
            const char* name;
            std::string second_target;  // empty: a broadcast
            int second_count;
        };
        // In the second case the aimed search must list 1 while the first search still returns 2,
        // so neither result may leak into the other.
        const Case cases[] = {{"the same search", "", 2}, {"a search aimed at one camera", "10.74.0.10", 1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Has to be read before the first search starts; read later, it could already include
            // the answer waited for below.
            const auto answered_before = answers_to_ff();
            auto first = std::async(std::launch::async, list_count);
            ASSERT_TRUE(ff.WaitFor([&] { return answers_to_ff() > answered_before; }, 5s));
            // Captures `c` by reference, which holds because the future is waited for, or blocks
            // in its destructor, before the loop moves on.
            auto second = std::async(std::launch::async, [&] {
                if (c.second_target.empty()) {
                    return list_count();
                }
                // The aimed search goes to the manager directly and fetches its list in a second
                // step, since the public call used by `list_count` is given no target address.
                std::string last_error;
                manager.MultiThreadSearch(c.second_target, 0, last_error, true);
                ZqDeviceInfo* list = nullptr;
                int count = -1;
                manager.GetDevlist(&list, &count);
                return count;
            });
            // Both waits are bounded, so two searches blocking each other show up as a failed
            // assertion here before get() is reached.
            ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
            ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(first.get(), 2);
            EXPECT_EQ(second.get(), c.second_count);
        }
        manager.JoinSearchThreads();
        emulator.Stop();
    });
}

// Searches queued behind others for longer than their bound make none of
// their own and say so in the last-error text (each aimed search takes its
// half second; eight aimed at different addresses cannot all have a turn).
TEST(DiscoveryNetns, ASearchThatFindsNoTurnInTimeSaysSo) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        // No emulator is started, so nothing answers and each search that gets a turn uses up its
        // full time.
        lab.AddCamera("10.75.0.1/24", "10.75.0.10/24");
        FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
        constexpr int kSearches = 8;
        std::vector<std::future<std::string>> searches;
        for (int i = 0; i < kSearches; ++i) {
            searches.push_back(std::async(std::launch::async, [&manager, i] {
                std::string last_error;
                manager.MultiThreadSearch("10.75.0." + std::to_string(20 + i), 0, last_error, true);
                return last_error;
            }));
        }
        // How many are refused depends on scheduling, so the test sets limits only: at least one
        // search ran out of time, and at least one had its turn. One after another, eight half
        // seconds would need about four seconds.
        int refused = 0;
        for (auto& search : searches) {
            ASSERT_EQ(search.wait_for(30s), std::future_status::ready);
            const std::string text = search.get();
            if (text != "success, no error.") {
                // A text other than success must be exactly the refusal, so a search failing for
                // another reason is not counted as queued too long without notice.
                EXPECT_EQ(text, "search not made, the searches before it still run; the list stays as it is");
                ++refused;
            }
        }
        EXPECT_GE(refused, 1);
        EXPECT_LE(refused, kSearches - 1);
        manager.JoinSearchThreads();
    });
}

// A search aimed at one address files only what that address sends: a
// reply that reaches its port from another camera (one answering a search
// before it late, say) is not part of its result.
TEST(DiscoveryNetns, ASearchAimedAtOneAddressFilesOnlyItsReplies) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.79.0.1/24", "10.79.0.10/24");
        ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.79.0.11"), 1));
        zqemu::Emulator emulator;
        // Only .10 is an emulated camera. Address .11 exists in the namespace but has nothing
        // listening; it serves as the source of the stray reply.
        zqemu::CameraModel& aimed = emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.79.0.10"), 0x025a51790010));
        zqtest::StartIn(side, emulator);
        FQAPI::DeviceManager& manager = FQAPI::DeviceManager::GetInstance();
        auto search = std::async(std::launch::async, [&manager] {
            std::string last_error;
            manager.MultiThreadSearch("10.79.0.10", 0, last_error, true);
            ZqDeviceInfo* list = nullptr;
            int count = -1;
            manager.GetDevlist(&list, &count);
            return count;
        });
        // Once the aimed camera has the request, the search is receiving:
        // another camera's acknowledgement goes to its port meanwhile.
        ASSERT_TRUE(aimed.WaitFor([&aimed] { return aimed.GetCounters().discovery_seen > 0; }, 5s));
        // Runs in the camera side's namespace, since .11 can be bound only there. Joining it
        // before waiting for the search means the datagram has been sent by the time the result is
        // read.
        std::thread stray = side.Thread([] {
            const auto ack = zqemu::BuildDiscoveryAck(zqemu_test::GvcpIdentity(Ip("10.79.0.11"), 0x025a51790011), 1);
            // Binding to .11 sets the sender address the host sees, which is what must set this
            // reply apart. Port 0 lets the system pick the source port.
            zqemu::UniqueFd fd = zqemu::BindUdp(Ip("10.79.0.11"), 0, false, false);
            // Port 9800 on the host is where the search receives its replies.
            const sockaddr_in host = zqemu::MakeSockaddr(Ip("10.79.0.1"), 9800);
            EXPECT_EQ(
                sendto(fd.Get(), ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof host),
                static_cast<ssize_t>(ack.size()));
        });
        stray.join();
        ASSERT_EQ(search.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(search.get(), 1);
        const auto found = manager.FoundDevices();
        // Checks the records as well as the count: one device in the list would also be the result
        // if the stray had taken the aimed camera's place.
        EXPECT_EQ(found.count(0x025a51790010), 1u);
        EXPECT_EQ(found.count(0x025a51790011), 0u);
        manager.JoinSearchThreads();
        emulator.Stop();
    });
}

// The texts of a reply are the camera's: in the device list's log line
// they are escaped, so no camera can put control bytes, 0xFF or lines of
// its own into the log.
TEST(DiscoveryNetns, CameraTextsReachTheLogEscaped) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.71.0.1/24", "10.71.0.10/24");
        ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.71.0.11"), 1));
        zqemu::Emulator emulator;
        zqemu::Identity gvcp = zqemu_test::GvcpIdentity(Ip("10.71.0.10"), 0x025a51000010);
        // The literal is split after \xff because a hex escape takes in every hex digit that
        // follows; joined up, the zeros would become part of it. The TR id below is split for the
        // same reason.
        gvcp.camera_id =
            "ZQ\x1b[2J\xff"
            "00000010";
        // Written out raw, this serial would start a new line that looks like the beginning of
        // another device's block.
        gvcp.serial_number = "SN\n handle: 1";
        gvcp.firmware_version = "V1.1.3_240105\x1b";
        emulator.AddCamera(gvcp);
        emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.71.0.11"), 0x025a51000011,
                                                      "TR\xff\x1b"
                                                      "00000011"));
        zqtest::StartIn(side, emulator);
        zqtest::LogCapture log;
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        EXPECT_EQ(count, 2);
        // Counts the list lines checked, so that the loop cannot pass by finding none.
        int blocks = 0;
        for (const zqtest::LogLine& line : log.Lines()) {
            if (line.text.find("Find device count") == std::string::npos) {
                continue;
            }
            ++blocks;
            // Line feeds are allowed because the list's own layout uses them; those sent by a
            // camera must appear as \x0a. The cast matters where char is signed: 0xFF would
            // otherwise be -1.
            for (const char c : line.text) {
                const auto byte = static_cast<unsigned char>(c);
                EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte <= 0x7E)) << static_cast<int>(byte);
            }
            EXPECT_NE(line.text.find("cameraid: ZQ\\x1b[2J\\xff"), std::string::npos) << line.text;
            // The serial's letters are in upper case but the escape keeps its lower-case "x0a", so
            // the change of case must not touch escapes. The real line feed after the 1 is the
            // layout's.
            EXPECT_NE(line.text.find("serial_number: SN\\x0a HANDLE: 1\n"), std::string::npos) << line.text;
            EXPECT_NE(line.text.find("firmware_ver: V1.1.3_240105\\x1b\n"), std::string::npos) << line.text;
            EXPECT_NE(line.text.find("cameraid: TR\\xff\\x1b"), std::string::npos) << line.text;
        }
        EXPECT_EQ(blocks, 1) << log.Dump();
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        emulator.Stop();
    });
}

TEST(DiscoveryNetns, FindsCamerasOnEachLocalNetwork) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& first = lab.AddCamera("10.72.0.1/24", "10.72.0.10/24");
        zqtest::Netns& second = lab.AddCamera("10.73.0.1/24", "10.73.0.10/24");
        // One emulator per namespace, so each camera can be reached only through its own network.
        zqemu::Emulator one;
        one.AddCamera(zqemu_test::GvcpIdentity(Ip("10.72.0.10"), 0x025a51720010));
        zqtest::StartIn(first, one);
        zqemu::Emulator two;
        two.AddCamera(zqemu_test::SecondIdentity(Ip("10.73.0.10"), 0x025a51730010, "TR730000010"));
        zqtest::StartIn(second, two);
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
        ASSERT_EQ(count, 2);
        // The handles fix this order, 0x025a51720010 before 0x025a51730010, whichever network
        // answers first.
        EXPECT_EQ(ReadTextField(list[0].ip), "10.72.0.10:3956");
        EXPECT_EQ(ReadTextField(list[1].ip), "10.73.0.10:8088");
        auto found = FQAPI::DeviceManager::GetInstance().FoundDevices();
        // Each device is tied to the host address of the network it was found on, not to one
        // address for the whole search.
        EXPECT_EQ(found[0x025a51720010].local_ip, "10.72.0.1");
        EXPECT_EQ(found[0x025a51730010].local_ip, "10.73.0.1");
        // Each network got two GVCP requests (flags 0x01, then 0x11) and one "TRGET".
        EXPECT_EQ(one.Camera(0).GetCounters().discovery_seen, 2u);
        EXPECT_EQ(two.Camera(0).GetCounters().trget_seen, 1u);
        FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
        one.Stop();
        two.Stop();
    });
}

// 51 devices need the larger list; past 100 the first 100 are listed.
TEST(DiscoveryNetns, ManyDevices) {
    zqtest::RunInNetLab(
        [](zqtest::NetLab& lab) {
            zqtest::Netns& side = lab.AddCamera("10.74.0.1/16", "10.74.1.1/16");
            // With .1 already there, this makes 101 addresses, enough for the larger case; the
            // smaller one leaves the rest unused.
            ASSERT_TRUE(zqtest::AddAddresses(side, "zc0", Ip("10.74.1.2"), 100, 16));
            for (int cameras : {51, 101}) {
                zqemu::Emulator emulator;
                for (int i = 0; i < cameras; ++i) {
                    // Address and handle rise together, so entry i of the sorted list must have
                    // handle 0x025a51740000 + i. With 101 cameras the one left out is the highest
                    // handle, i = 100.
                    emulator.AddCamera(zqemu_test::GvcpIdentity(Ip("10.74.1.1") + i, 0x025a51740000 + i));
                }
                zqtest::StartIn(side, emulator);
                zqtest::LogCapture log;
                ZqDeviceInfo* list = nullptr;
                int count = 0;
                ASSERT_EQ(FqGetDeviceList(&list, &count), ZQ_SUCCESS);
                const int listed = std::min(cameras, 100);
                ASSERT_EQ(count, listed) << cameras;
                for (int i = 0; i < listed; ++i) {
                    ASSERT_EQ(list[i].handle, 0x025a51740000ull + i) << i;
                }
                // Checks both directions: the error must appear with 101 devices and must be
                // absent with 51.
                EXPECT_EQ(log.Contains(el::Level::Error, " not support device num over 100"), cameras > 100);
                FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
                emulator.Stop();
            }
        },
        120s);
}

// Any sender can file replies: a search keeps at most 1024 records (replies
// for a record already filed still update it), counts the rest, and its log
// line lists as many devices as a list can hold.  In a namespace without
// adapters the search itself sends nothing and only takes what was filed.
TEST(DiscoveryNetns, RecordsOfOneSearchAreBounded) {
    zqtest::RunInNetLab([](zqtest::NetLab&) {
        // A manager of its own rather than the shared instance, so its records start empty and the
        // counts below are exact.
        FQAPI::DeviceManager manager;
        std::string context = FQAPI::MakeSearchContext("10.75.0.1", "255.255.0.0*zl0", ZQ_DEVICE_TR);
        // Hands a second-family reply straight to the receive handler, with no socket. The texts
        // are the same for each `i` and only the MAC changes, so the MAC alone makes a new record.
        auto reply = [&](int i, const std::string& ip) {
            // Eight fixed digits, four from `i` and the terminator make 13 bytes. The largest `i`,
            // 2999, is 0bb7 and fits the four digits.
            char mac[13];
            std::snprintf(mac, sizeof(mac), "025a5175%04x", i);
            std::string datagram = "TR000000001" + ip + "#" + mac;
            int length = static_cast<int>(datagram.size());
            manager.onRecvMessage(ip.c_str(), datagram.data(), length, nullptr, context.data());
        };
        constexpr int kReplies = 3000;
        for (int i = 0; i < kReplies; ++i) {
            reply(i, "10.75.1.1");
        }
        // Sent when the table is already full, so it shows that the limit stops new records but
        // not updates.
        reply(0, "10.75.9.9");  // already filed: updated, not dropped
        zqtest::LogCapture log;
        std::string last_error;
        // An empty target, as for a broadcast. The replies filed above become this search's
        // result.
        manager.MultiThreadSearch("", 0, last_error, false);
        const std::map<uint64_t, FQAPI::DeviceInfo> found = manager.FoundDevices();
        ASSERT_EQ(found.size(), FQAPI::DeviceManager::kMaxSearchRecords);
        // The map is ordered by handle, so its first record is reply 0, whose MAC is the lowest;
        // it must show the address sent last.
        EXPECT_EQ(found.begin()->second.ip, "10.75.9.9");
        // 3000 different MACs less the 1024 kept leaves 1976. The repeated reply 0 is not counted
        // among the dropped.
        EXPECT_TRUE(
            log.Contains(el::Level::Warning, "search kept 1024 devices, dropped 1976 replies of further devices"))
            << log.Dump();
        ASSERT_TRUE(log.Contains(el::Level::Warning, "Find device count 1024"));
        for (const zqtest::LogLine& line : log.Lines()) {
            if (line.text.find("Find device count") == std::string::npos) {
                continue;
            }
            // Counts the device blocks by their opening text. The header gives the full 1024, but
            // only 100 blocks are written, and the closing line names the other 924.
            size_t blocks = 0;
            for (size_t at = line.text.find("\n handle: "); at != std::string::npos;
                 at = line.text.find("\n handle: ", at + 1)) {
                ++blocks;
            }
            EXPECT_EQ(blocks, 100u);
            EXPECT_NE(line.text.find("\n ... and 924 more\n"), std::string::npos);
        }
        // The list rule still sees more than 100.
        ZqDeviceInfo* list = nullptr;
        int count = 0;
        manager.GetDevlist(&list, &count);
        EXPECT_EQ(count, 100);
        EXPECT_TRUE(log.Contains(el::Level::Error, " not support device num over 100"));
    });
}

TEST(Discovery, LocalLoopSeriesAndNullPointers) {
    zqtest::LogCapture log;
    ZqDeviceInfo dummy{};
    // Both outputs start with values that are neither empty nor zero, so the checks below prove
    // that the call cleared them.
    ZqDeviceInfo* list = &dummy;
    int count = 7;
    EXPECT_EQ(FqGetDeviceList(&list, &count, ZQ_SERIALS_LOCAL_LOOP), ZQ_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "search local loop device, do noting in FqGetDeviceList"));
    // For this series null pointers are accepted, so the series has to be tested before the
    // pointers.
    EXPECT_EQ(FqGetDeviceList(nullptr, nullptr, ZQ_SERIALS_LOCAL_LOOP), ZQ_SUCCESS);

    count = 7;
    // Without the local-loop series a single null is enough for a refusal. The count stays 7, so
    // the refusal comes before anything is written.
    EXPECT_EQ(FqGetDeviceList(&list, nullptr), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(FqGetDeviceList(nullptr, &count), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(count, 7);
    // Two, one for each refused call; the local-loop call with null pointers adds none.
    EXPECT_EQ(log.Count(el::Level::Error, "devlist or devnum is null, input param illegal"), 2);
    EXPECT_FALSE(log.ContainsText("Find device count"));
}

// With more than 50 devices once, later lists reuse the larger array.
TEST(Discovery, ListMemoryStaysTheManagers) {
    // Filled by hand, so no network or emulator is needed. Sixty devices are just enough to go
    // past the 50 of the smaller array.
    FQAPI::DeviceManager manager;
    std::map<uint64_t, FQAPI::DeviceInfo> devices;
    for (uint64_t handle = 1; handle <= 60; ++handle) {
        devices[handle].handle = handle;
        devices[handle].ip = "10.0.0." + std::to_string(handle);
    }
    manager.SetFoundDevices(devices);
    ZqDeviceInfo* first = nullptr;
    int count = 0;
    manager.GetDevlist(&first, &count);
    ASSERT_EQ(count, 60);
    ZqDeviceInfo* again = nullptr;
    std::vector<ZqDeviceInfo> copy;
    manager.GetDevlist(&again, &count, &copy);
    // The same address both times: the array belongs to the manager and is filled again by later
    // calls. A caller that needs the entries for longer takes the copy, which is its own.
    EXPECT_EQ(again, first);
    ASSERT_EQ(copy.size(), 60u);
    // The last entry is handle 60; its record holds the bare address, and the port is added when
    // the list entry is made.
    EXPECT_EQ(ReadTextField(copy[59].ip), "10.0.0.60:3956");

    manager.SetFoundDevices({});
    // With nothing found, only the count is written and the caller's pointer stays as it was.
    // Callers must therefore go by the count, not by a null pointer; the local-loop call above
    // does set the pointer to null.
    ZqDeviceInfo* untouched = first;
    count = 5;
    manager.GetDevlist(&untouched, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(untouched, first);
}

}  // namespace
