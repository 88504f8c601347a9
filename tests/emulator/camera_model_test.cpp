/*
 * Checks the camera's state directly, with no socket in between: each test builds a CameraModel
 * from a default identity and knobs, changes it through its public calls and reads the effect
 * back. Registers, memory areas, document windows and uploads are views of one model, so a write
 * through one call often has to show up through another. A refused or unset read comes back empty,
 * never as zeros. Writes to some registers also act, and the counters are what makes that visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "emulator/camera_model.h"

namespace {

using namespace std::chrono_literals;

TEST(CameraModel, MemoryAccessStaysInsideOneArea) {
    zqemu::CameraModel camera({}, {});
    // The areas cover 0x1000 to 0x100F and 0x1010 to 0x101F. Four bytes at 0x100C end exactly on
    // the first area's last byte, while nine at 0x1018 would end one past the second's.
    camera.DefineMemory(0x1000, 16);
    camera.DefineMemory(0x1010, 16);  // adjacent, still a separate area
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_TRUE(camera.WriteMemory(0x100C, bytes, 4));
    EXPECT_FALSE(camera.WriteMemory(0x100D, bytes, 4));  // would cross into the next area
    EXPECT_FALSE(camera.WriteMemory(0x0FFF, bytes, 1));
    EXPECT_FALSE(camera.ReadMemory(0x1018, 9));
    // The sum of this address and size does not fit in 32 bits, so a bounds check that wrapped
    // could take the range for a small one.
    EXPECT_FALSE(camera.ReadMemory(0xFFFFFFFF, 0xFFFFFFFF));
    auto read = camera.ReadMemory(0x100C, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_FALSE(camera.ReadRegister(0x0A00));
    camera.WriteRegister(0x0A00, 2);
    EXPECT_EQ(camera.ReadRegister(0x0A00), 2u);
}

TEST(CameraModel, DocumentWindowsLieBesideTheAreas) {
    zqemu::CameraModel camera({}, {});
    // A window inside another window's 3072 bytes and inside a memory area.
    camera.DefineMemory(0x1002B000, 0x200);
    // Both windows start inside the area, 64 bytes apart. A read of 3072 bytes runs far past the
    // area's end at 0x1002B200, so it can succeed only through the window.
    camera.SetDocument(0x1002B178, "OS_V1");
    camera.SetDocument(0x1002B1B8, "{\"capability_list\": []}");
    auto read = camera.ReadMemory(0x1002B178, 3072);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3072u);
    EXPECT_EQ(std::string(read->begin(), read->begin() + 6), std::string("OS_V1\0", 6));
    // Counting from byte 5 to the end also proves that the second document, 64 bytes further on,
    // does not show through the first window.
    EXPECT_EQ(std::count(read->begin() + 5, read->end(), 0), 3072 - 5) << "zeros after the text";
    read = camera.ReadMemory(0x1002B1B8, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "{\"ca");
    EXPECT_FALSE(camera.ReadMemory(0x1002B1B8, 3073)) << "longer than a window: the areas decide";
    // Other addresses are the area's.
    EXPECT_TRUE(camera.ReadMemory(0x1002B179, 16));

    const std::string text = "{\"filter_level\": 0.5}";
    // The new text has 21 bytes and the old one 23, so an overwrite in place would leave two stale
    // bytes at the end.
    EXPECT_TRUE(camera.WriteMemory(0x1002B1B8, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(camera.Document(0x1002B1B8), text) << "the written bytes are the document";
    EXPECT_FALSE(camera.Document(0x1002B000));

    // An upload of type 20 or 21 is the filter or algorithm-parameter document.
    camera.SetDocument(0x10008128, "{}");
    for (int type : {20, 21, 22}) {
        zqemu::StoredFile file;
        file.file_type = type;
        // The trailing space shows that the bytes are kept as sent, not parsed and written out
        // again.
        file.bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'{', '}', ' '});
        camera.StoreUpload(file);
    }
    EXPECT_EQ(camera.Document(0x10008128), "{} ");
    EXPECT_EQ(camera.Document(0x10009928), "{} ");
    ASSERT_TRUE(camera.ServedFile(20));
    EXPECT_EQ(*camera.ServedFile(20)->bytes, std::vector<uint8_t>({'{', '}', ' '}));
    EXPECT_FALSE(camera.ServedFile(20)->md5.empty());
    EXPECT_FALSE(camera.ServedFile(22)) << "a capability document is only read";
    // Type 22 is recorded as an upload although it is not served back.
    EXPECT_EQ(camera.Uploads().size(), 3u);
}

// The bytes of every upload the host sends stay in the camera's record: the
// oldest go once together they pass the bound, the newest always stays.
TEST(CameraModel, UploadsAreKeptWithinABoundOfBytes) {
    zqemu::CameraModel camera({}, {});
    // Two of these stay at least 32 bytes under the bound and a third passes it, so upload 0 goes.
    // The 16 bytes sent later then fit without pushing out another.
    const auto half = std::make_shared<const std::vector<uint8_t>>(zqemu::kMaxUploadBytesKept / 2 - 16, 7);
    for (uint32_t i = 0; i < 3; ++i) {
        zqemu::StoredFile file;
        file.file_type = 2;
        file.msg_index = i;
        file.bytes = half;
        camera.StoreUpload(file);
    }
    std::vector<zqemu::StoredFile> kept = camera.Uploads();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].msg_index, 1u);
    EXPECT_EQ(kept[1].msg_index, 2u);
    zqemu::StoredFile small;
    small.file_type = 3;
    small.bytes = std::make_shared<const std::vector<uint8_t>>(16, 1);
    camera.StoreUpload(small);
    kept = camera.Uploads();
    ASSERT_EQ(kept.size(), 3u) << "within the bound";
    EXPECT_EQ(camera.LastUpload(3)->bytes->size(), 16u);
}

TEST(CameraModel, SensorRegisterFilesAndSaves) {
    zqemu::CameraModel camera({}, {});
    camera.SetSensorRegister(0, 0x3000, 0xA0);
    camera.SetSensorRegister(1, 0x3000, 0xA1);
    // The value register reads the file and address the two registers choose.
    EXPECT_EQ(camera.ReadRegister(0x10000050), std::nullopt);  // sensor 0, address 0: never written
    // The sensor choice is still unset here and counts as sensor 0.
    camera.WriteRegister(0x1000004C, 0x3000);
    EXPECT_EQ(camera.ReadRegister(0x10000050), 0xA0u);
    camera.WriteRegister(0x10000048, 1);
    EXPECT_EQ(camera.ReadRegister(0x10000050), 0xA1u);
    camera.WriteRegister(0x10000050, 0xB1);
    EXPECT_EQ(camera.SensorRegister(1, 0x3000), 0xB1u);
    EXPECT_EQ(camera.SensorRegister(0, 0x3000), 0xA0u);

    // Writing 0 saves nothing, and writing 1 twice saves twice: the write itself triggers the
    // save, not a change of value.
    camera.WriteRegister(0x10000014, 0);
    EXPECT_EQ(camera.GetCounters().parameter_saves, 0u);
    camera.WriteRegister(0x10000014, 1);
    camera.WriteRegister(0x10000014, 1);
    EXPECT_EQ(camera.GetCounters().parameter_saves, 2u);
}

TEST(CameraModel, WaitForWakesOnChangeAndTimesOut) {
    zqemu::CameraModel camera({}, {});
    EXPECT_FALSE(camera.WaitFor([&] { return camera.GetCounters().trget_seen > 0; }, 50ms));
    std::thread bump([&] {
        std::this_thread::sleep_for(20ms);
        camera.Count([](zqemu::Counters& c) { ++c.trget_seen; });
    });
    // The predicate calls back into the camera, so the wait must allow that. The long limit is for
    // slow machines; the wake-up should come after about 20 ms.
    EXPECT_TRUE(camera.WaitFor([&] { return camera.GetCounters().trget_seen > 0; }, 5000ms));
    bump.join();
}

TEST(CameraModel, AddressListenerHearsEveryChange) {
    zqemu::CameraModel camera({}, {});
    std::vector<std::pair<uint32_t, uint32_t>> heard;
    camera.SetAddressListener([&](uint32_t old_ip, uint32_t new_ip) { heard.emplace_back(old_ip, new_ip); });
    camera.TakeAddress(5, std::nullopt, 9);
    // An empty argument leaves its field alone: the gateway stays 9 from the first call, and the
    // netmask changes without the listener being called.
    camera.TakeAddress(5, 0xFFFF0000, std::nullopt);  // same address: nothing to move
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(0u, 5u));
    EXPECT_EQ(camera.GetIdentity().gateway, 9u);
    EXPECT_EQ(camera.GetIdentity().netmask, 0xFFFF0000u);
}

}  // namespace
