// FQAPI::DeviceGige's identity, network and region settings against an
// emulated camera: which areas and registers each writes (and only those),
// the refusals that write nothing, what a failed write leaves, and the
// region's read-back into the parameter cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqtest::LogCapture;

// Runs the identity, network and region setters of an open device against an emulated camera and
// judges them by what reached the camera. A test takes a mark, makes one call, then filters the
// requests seen since that mark, so the traffic of the open does not count. Two views serve
// different questions: the request list shows addresses and bytes on the wire, while the model's
// identity writes show the text the camera received, refused writes included. Log captures and the
// parameter cache then show what the device itself made of the result.
constexpr uint32_t kMacArea = 0x1000B128;
constexpr uint32_t kSerialArea = 0x1000B138;
constexpr uint32_t kIpReg = 0x064C;
constexpr uint32_t kMaskReg = 0x065C;
constexpr uint32_t kGatewayReg = 0x066C;
constexpr uint32_t kCustomIdArea = 0x1007C000;
constexpr uint32_t kOffsetXReg = 0x10002014;
constexpr uint32_t kOffsetYReg = 0x10002018;
constexpr uint32_t kBrxReg = 0x1000201C;
constexpr uint32_t kBryReg = 0x10002020;

// What was written, each kind once (a camera that refuses a write in retry
// mode sees it several times).
std::vector<std::string> Kinds(const std::vector<zqemu::IdentityWrite>& writes) {
    // Compares with the last kept entry alone, so just adjacent repeats fold: mac, mac, sn gives
    // mac, sn, while mac, sn, mac would stay three entries. The order of the writes is therefore
    // still tested.
    std::vector<std::string> kinds;
    for (const auto& write : writes) {
        if (kinds.empty() || kinds.back() != write.what) {
            kinds.push_back(write.what);
        }
    }
    return kinds;
}

// The writes (WRITEMEM and WRITEREG) among `requests`.
std::vector<zqemu::ControlRecord> Writes(const std::vector<zqemu::ControlRecord>& requests) {
    // Reads are left out, so a test can demand that nothing was written even where a call may read
    // registers first.
    std::vector<zqemu::ControlRecord> writes;
    for (const auto& request : requests) {
        if (request.command == kWriteMem || request.command == kWriteReg) {
            writes.push_back(request);
        }
    }
    return writes;
}

// Gives each test a fresh camera with the device already open, so the model's write records start
// empty. The camera is declared before the device and so is destroyed after it: the device can
// still talk to the camera while it closes.
class Identity : public ::testing::Test {
protected:
    void SetUp() override { device_ = camera_.Open(); }
    zqemu::CameraModel& Model() { return camera_.Model(); }
    std::string Tag() const { return device_->device_info()->camera_tag; }

    ProfileCamera camera_{zqemu::Profile::kGeneric};
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

TEST_F(Identity, CameraInfoWritesOnlyTheGivenTexts) {
    size_t mark = camera_.Mark();
    // An empty text means "leave this one alone". With all three empty the call succeeds without a
    // single request, not even a read.
    EXPECT_TRUE(device_->set_camera_info("", "", ""));
    EXPECT_TRUE(camera_.RequestsSince(mark).empty());

    LogCapture log;
    mark = camera_.Mark();
    EXPECT_TRUE(device_->set_camera_info("", "SN-NEW-0001", ""));
    const auto writes = Writes(camera_.RequestsSince(mark));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].command, kWriteMem);
    EXPECT_EQ(writes[0].address, kSerialArea);
    // The first count wants the tagged line once; the second, without the tag, makes sure the
    // skipped MAC and camera id logged no line of their own.
    EXPECT_EQ(log.Count(el::Level::Warning, Tag() + " set_camera_info, ret:1 sn:SN-NEW-0001"), 1) << log.Dump();
    EXPECT_EQ(log.Count(el::Level::Warning, " set_camera_info"), 1);

    EXPECT_TRUE(device_->set_camera_info("025a51a0ff02", "SERIAL0123456789", "ZQ01AB0000009999"));
    const auto records = Model().IdentityWrites();
    // Four records, because the serial number written above is still record 0; the three texts of
    // this call follow as 1 to 3, in the order mac, serial number, camera id.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].what, "mac");
    EXPECT_EQ(records[1].text, "025a51a0ff02");
    EXPECT_EQ(records[2].text, "SERIAL0123456789");
    EXPECT_EQ(records[3].what, "cameraid");
    EXPECT_EQ(records[3].text, "ZQ01AB0000009999");
    // The camera stores the MAC as twelve ASCII characters without separators, not as six binary
    // bytes.
    EXPECT_EQ(Model().ReadMemory(kMacArea, 12), Bytes({'0', '2', '5', 'a', '5', '1', 'a', '0', 'f', 'f', '0', '2'}));
}

TEST_F(Identity, ATextLongerThanItsAreaIsNeverCut) {
    const size_t mark = camera_.Mark();
    // One byte over the limit: the 16-byte serial number in the test above is accepted, this one
    // of 17 is refused before any write instead of being stored without its last character.
    EXPECT_FALSE(device_->set_camera_info("", "SERIAL01234567890", ""));  // 17 bytes
    EXPECT_TRUE(Writes(camera_.RequestsSince(mark)).empty());
    // The other texts are still written; the result says one failed.
    EXPECT_FALSE(device_->set_camera_info("025a51a0ff02", "", std::string(300, 'Z')));
    ASSERT_EQ(Model().IdentityWrites().size(), 1u);
    EXPECT_EQ(Model().IdentityWrites()[0].what, "mac");
}

TEST_F(Identity, AFailedWriteFailsTheCallButTheOthersAreWritten) {
    // The count of 100 outlasts the re-sends, so the MAC write fails for good. The model records a
    // write even when it answers with an error, which is why "mac" still heads the list below.
    camera_.AddFault(kWriteMem, kMacArea, ControlFaultKind::kStatus, 0x8006, 100);
    EXPECT_FALSE(device_->set_camera_info("025a51a0ff02", "SN2", "ID3"));
    EXPECT_EQ(Kinds(Model().IdentityWrites()), std::vector<std::string>({"mac", "sn", "cameraid"}));
}

TEST_F(Identity, NetworkSettingsWriteTheThreeRegisters) {
    LogCapture log;
    const size_t mark = camera_.Mark();
    ASSERT_TRUE(device_->set_camera_ipv4("192.168.1.10", "255.255.255.0", "192.168.1.1"));
    const auto writes = Writes(camera_.RequestsSince(mark));
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t regs[] = {kIpReg, kMaskReg, kGatewayReg};
    const uint32_t values[] = {0xC0A8010A, 0xFFFFFF00, 0xC0A80101};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].address, regs[i]);
        EXPECT_EQ(WrittenValue(writes[i]), values[i]);
    }
    // Byte 12 is the first byte of the value: the request has an 8-byte header, then the 4-byte
    // register address.
    EXPECT_EQ(writes[0].bytes[12], 192) << "the first dotted byte first on the wire";
    const auto records = Model().IdentityWrites();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "192.168.1.10");
    EXPECT_EQ(records[1].text, "255.255.255.0");
    EXPECT_EQ(records[2].text, "192.168.1.1");
    EXPECT_TRUE(log.Contains(el::Level::Warning, Tag() + " set_camera_ipv4, ret:1 src_ip:" + camera_.CameraIp() +
                                                     " dst_ip:192.168.1.10 mask:255.255.255.0 getway:192.168.1.1"))
        << log.Dump();
    EXPECT_EQ(device_->device_info()->ip, camera_.CameraIp()) << "the record keeps the address until the camera moves";
}

TEST_F(Identity, NetworkRefusalsWriteNothing) {
    struct Case {
        std::string ip, mask, gateway, line;
    };
    const std::string same = " set_camera_ipv4 error, modify dst ip:";
    // Each row spoils one argument and keeps the other two valid, so the expected line shows which
    // check refused it. The last row is well formed throughout and fails just because the new
    // address is the host's own.
    const Case cases[] = {
        {"", "255.255.255.0", "10.1.1.1", " set_camera_ipv4 failed, ip param illegal"},
        {"10.1.1.300", "255.255.255.0", "10.1.1.1", " set_camera_ipv4 failed, ip param illegal"},
        {"10.1.1.5", "", "10.1.1.1", " set_camera_ipv4 failed, mask param illegal"},
        {"10.1.1.5", "255.255.255.0", "gateway!", " set_camera_ipv4 failed, getway param illegal"},
        {camera_.HostIp(), "255.255.255.0", "10.1.1.1", same + camera_.HostIp() + " is same as local host ip:"},
    };
    for (const Case& c : cases) {
        // A new capture for each row: the first two rows expect the same line, and an older
        // capture would let the second pass on the first one's output.
        LogCapture log;
        const size_t mark = camera_.Mark();
        EXPECT_FALSE(device_->set_camera_ipv4(c.ip, c.mask, c.gateway)) << c.ip;
        EXPECT_TRUE(Writes(camera_.RequestsSince(mark)).empty()) << c.ip;
        EXPECT_TRUE(log.ContainsText(c.line)) << c.ip << "\n" << log.Dump();
    }
    EXPECT_TRUE(Model().IdentityWrites().empty());
}

TEST_F(Identity, FailedNetmaskWriteStillWritesTheGateway) {
    // Fails the middle one of the three writes, so the list below shows that the call goes on to
    // the gateway and still returns false.
    camera_.AddFault(kWriteReg, kMaskReg, ControlFaultKind::kStatus, 0x8006, 100);
    EXPECT_FALSE(device_->set_camera_ipv4("10.9.9.9", "255.255.0.0", "10.9.0.1"));
    EXPECT_EQ(Kinds(Model().IdentityWrites()), std::vector<std::string>({"ip", "mask", "gateway"}));
}

TEST_F(Identity, CustomIdUpTo128Bytes) {
    ASSERT_TRUE(device_->set_custom_id("my camera"));
    std::string text;
    ASSERT_TRUE(device_->get_custom_id(text));
    // Compares just the nine characters written; what the read may return after them is not part
    // of this test.
    EXPECT_EQ(text.substr(0, 9), "my camera");
    const std::string full(128, 'c');
    ASSERT_TRUE(device_->set_custom_id(full));
    ASSERT_TRUE(device_->get_custom_id(text));
    EXPECT_EQ(text, full);
    const size_t mark = camera_.Mark();
    // 128 bytes were accepted and read back whole above; byte 129 gets the text refused before the
    // area is touched.
    EXPECT_FALSE(device_->set_custom_id(full + "c"));
    EXPECT_TRUE(Only(camera_.RequestsSince(mark), kWriteMem, kCustomIdArea).empty());
}

TEST_F(Identity, RegionIsWrittenSavedAndReadBackIntoTheCache) {
    // The camera keeps another corner than the one written.
    Model().EditKnobs([](zqemu::Knobs& k) { k.control.read_back[kBrxReg] = 104; });
    const uint64_t saves = Model().GetCounters().parameter_saves;
    const size_t mark = camera_.Mark();
    ASSERT_TRUE(device_->set_roi_offset(8, 16, 112, 56));
    // A request that writes several registers is found here under its first address, so one match
    // on the X offset stands for the whole region.
    const auto lists = Only(camera_.RequestsSince(mark), kWriteReg, kOffsetXReg);
    ASSERT_EQ(lists.size(), 1u);
    // One request: the four pairs in ascending address order.
    const Bytes& bytes = lists[0].bytes;
    const uint32_t pairs[4][2] = {{kOffsetXReg, 8}, {kOffsetYReg, 16}, {kBrxReg, 112}, {kBryReg, 56}};
    for (size_t i = 0; i < 4; ++i) {
        // After the 8-byte header each pair takes 8 bytes, address then value: pair 2 has its
        // address at byte 24 and its value at byte 28.
        EXPECT_EQ(zqemu_test::Be32(bytes, 8 + 8 * i), pairs[i][0]);
        EXPECT_EQ(zqemu_test::Be32(bytes, 12 + 8 * i), pairs[i][1]);
    }
    EXPECT_EQ(Model().GetCounters().parameter_saves, saves + 1);
    // The third value tells the two sources apart: 112 was written but the camera answers 104, so
    // a cache filled from the arguments instead of the read-back would fail here.
    const std::pair<int, unsigned> cached[] = {
        {ZQ_INT_3D_IMAGE_OFFSET_X, 8}, {ZQ_INT_3D_IMAGE_OFFSET_Y, 16}, {TOF_Roi_brx, 104}, {TOF_Roi_bry, 56}};
    for (const auto& [id, expected] : cached) {
        unsigned value = 0;
        ASSERT_TRUE(device_->get_one_param(id, value, true));
        EXPECT_EQ(value, expected) << id;
    }
    EXPECT_FALSE(Only(camera_.RequestsSince(mark), kReadMem, 0x10008068).empty()) << "the intrinsics are read again";
}

TEST_F(Identity, RegionReadBackFailureKeepsTheCache) {
    // Breaks the read-back of the fourth register only. The X offset read may well succeed, yet it
    // must not reach the cache: the region is cached whole or not at all.
    camera_.AddFault(kReadReg, kBryReg, ControlFaultKind::kStatus, 0x8006, 100);
    unsigned before = 0;
    ASSERT_TRUE(device_->get_one_param(ZQ_INT_3D_IMAGE_OFFSET_X, before, true));
    // Adding 8 makes the written offset differ from the cached one, so an update that slipped
    // through would be seen.
    EXPECT_FALSE(device_->set_roi_offset(before + 8, 0, 64, 64));
    unsigned after = 0;
    ASSERT_TRUE(device_->get_one_param(ZQ_INT_3D_IMAGE_OFFSET_X, after, true));
    EXPECT_EQ(after, before);
}

TEST_F(Identity, RegionIsRefusedWhileStreaming) {
    ASSERT_EQ(device_->start_stream(), ZQ_SUCCESS);
    LogCapture log;
    // Marked after the stream has started, since starting it sends requests of its own. The
    // refusal must come before any request, reads included.
    const size_t mark = camera_.Mark();
    EXPECT_FALSE(device_->set_roi_offset(0, 0, 64, 64));
    EXPECT_TRUE(camera_.RequestsSince(mark).empty());
    EXPECT_TRUE(log.Contains(el::Level::Error, Tag() + " please stop stream before set_roi_offset"));
    device_->stop_stream();
}

TEST(IdentityClosed, NetworkSettingsNeedAnOpenDevice) {
    // Never opened and with no camera behind it. The three addresses are valid, so the missing
    // connection is the one reason left to refuse.
    FQAPI::DeviceGige device(ZQ_DEVICE_K5);
    LogCapture log;
    EXPECT_FALSE(device.set_camera_ipv4("10.1.1.5", "255.255.255.0", "10.1.1.1"));
    EXPECT_TRUE(log.ContainsText(" set_camera_ipv4 failed, not open"));
}

}  // namespace
