/*
 * Turns camera descriptions, written as one line of text or as JSON, into identities, knobs and
 * register contents, and compares the parsed fields with what the keys ask for. Several tests go a
 * step further and build a CameraModel or an Emulator from the result, then read registers, memory
 * or values back. The order matters there: the description is parsed, the camera is made from
 * identity and knobs, and ApplyControlContents then fills in what those two do not carry.
 * Malformed or out-of-range input has to end in std::invalid_argument. No emulator is started
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/camera_description.h"
#include "emulator/camera_model.h"
#include "emulator/camera_profiles.h"
#include "emulator/emulator.h"
#include "emulator/second_features.h"

namespace {

// A description is the family, a colon, the address and then key=value parts separated by commas.
// This test sets many keys at once, to show that they do not disturb each other.
TEST(CameraDescription, KeysSetIdentityAndKnobs) {
    auto description = zqemu::ParseCameraDescription(
        "gvcp:10.0.0.5,mac=aa-bb-cc-dd-ee-01,mask=255.255.0.0,gw=10.0.0.254,type=30,rgb=2,fw=V1.0.1_230701,"
        "id=ZQID,sn=SN9,reply=broadcast,delay=40,forceip=none,forceip-take=0,fault=data:2:refuse:7,"
        "fault=head:0:huge-len,one-byte=1,wrong-md5=1,chunk=4096");
    EXPECT_EQ(description.identity.family, zqemu::Family::kGvcp);
    EXPECT_EQ(description.identity.ip, 0x0A000005u);
    EXPECT_EQ(description.identity.mac, (zqemu::Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}));
    EXPECT_EQ(description.identity.netmask, 0xFFFF0000u);
    EXPECT_EQ(description.identity.gateway, 0x0A0000FEu);
    EXPECT_EQ(description.identity.device_type_code, 30u);
    EXPECT_EQ(description.identity.rgb_encoding, 2u);
    EXPECT_EQ(description.identity.firmware_version, "V1.0.1_230701");
    EXPECT_EQ(description.knobs.discovery, zqemu::Route::kBroadcast);
    EXPECT_EQ(description.knobs.reply_delay.count(), 40);
    EXPECT_EQ(description.knobs.force_ip, zqemu::Route::kNone);
    EXPECT_FALSE(description.knobs.force_ip_takes_address);
    // A repeated fault key adds an entry instead of replacing the one before, and the order of the
    // text is kept.
    ASSERT_EQ(description.knobs.file_faults.size(), 2u);
    // data:2:refuse:7 splits into stage, index, kind and value. The value may be left out, as in
    // head:0:huge-len below.
    EXPECT_EQ(description.knobs.file_faults[0].stage, zqemu::FileStage::kData);
    EXPECT_EQ(description.knobs.file_faults[0].index, 2u);
    EXPECT_EQ(description.knobs.file_faults[0].kind, zqemu::FileFaultKind::kRefuse);
    EXPECT_EQ(description.knobs.file_faults[0].value, 7u);
    EXPECT_EQ(description.knobs.file_faults[1].kind, zqemu::FileFaultKind::kHugeLength);
    EXPECT_TRUE(description.knobs.one_byte_pieces);
    // wrong-md5 is a switch in the text but is stored as a digest to send: 32 times the letter f.
    EXPECT_EQ(description.knobs.head_md5, std::string(32, 'f'));
    EXPECT_EQ(description.knobs.data_chunk, 4096u);

    auto second =
        zqemu::ParseCameraDescription("second:10.0.0.9,id=TR123456789,trget=nohash,trset=none,trset-from=10.0.0.3");
    EXPECT_EQ(second.knobs.trget, zqemu::Knobs::TrgetForm::kWithoutHash);
    EXPECT_FALSE(second.knobs.trset_reply);
    EXPECT_EQ(second.knobs.trset_from, 0x0A000003u);
    // These three come from the family alone, as the text has no key for them: no file channel,
    // and a command channel that listens and greets with "0".
    EXPECT_FALSE(second.knobs.file_channel);
    EXPECT_TRUE(second.knobs.second_channel.listening);
    EXPECT_EQ(second.knobs.second_channel.greeting, "0");
    auto silent = zqemu::ParseCameraDescription("second:10.0.0.9,greeting=none,command-silent=1,command=0");
    // greeting=none leaves no greeting at all, which is different from the default text "0".
    EXPECT_FALSE(silent.knobs.second_channel.greeting);
    EXPECT_TRUE(silent.knobs.second_channel.silent);
    EXPECT_FALSE(silent.knobs.second_channel.listening);
    EXPECT_EQ(zqemu::ParseCameraDescription("second:10.0.0.9,greeting=1").knobs.second_channel.greeting, "1");

    auto ff = zqemu::ParseCameraDescription("ff:10.0.0.7,ffid=0000a501000b0042,kpzu=2:1");
    // The 16 hex digits become 8 bytes in the order they are written.
    EXPECT_EQ(ff.identity.ff_id, (std::array<uint8_t, 8>{0, 0, 0xa5, 0x01, 0, 0x0b, 0, 0x42}));
    ASSERT_TRUE(ff.identity.kpzu);
    // The two numbers of kpzu=2:1 size the two lists, three entries for each unit: 2 gives 6
    // values and 1 gives 3 bytes.
    EXPECT_EQ(ff.identity.kpzu->values_a.size(), 6u);
    EXPECT_EQ(ff.identity.kpzu->bytes_b.size(), 3u);
}

// The keys of lost, slow and silent cameras, both families.
TEST(CameraDescription, LostSlowAndSilentCameras) {
    auto second = zqemu::ParseCameraDescription(
        "second:10.0.0.9,command-silent-after=12,command-trickle=20,command-delay=300,command-late=11001:2500,"
        "command-late=7:100,command-vanish=1,command-reset-after=4,command-size=16384x13312");
    const zqemu::SecondChannelKnobs& channel = second.knobs.second_channel;
    EXPECT_EQ(channel.silent_after, 12u);
    EXPECT_EQ(channel.trickle, std::chrono::milliseconds(20));
    EXPECT_EQ(channel.reply_delay, std::chrono::milliseconds(300));
    // command-late takes a number and a delay in milliseconds; repeating the key adds further
    // entries to the map.
    EXPECT_EQ(channel.late_for.at(11001), std::chrono::milliseconds(2500));
    EXPECT_EQ(channel.late_for.at(7), std::chrono::milliseconds(100));
    EXPECT_TRUE(channel.vanish);
    // command-reset-after=4 sets both the count and the kind of ending. command-close-after,
    // further down, sets the count and leaves the reset off.
    EXPECT_EQ(channel.end_after, 4u);
    EXPECT_TRUE(channel.end_with_reset);
    // One size fills three pairs of values, the width under 1021, 1041 and 1512 and the height
    // under the number after each.
    EXPECT_EQ(second.second_values,
              (std::map<int, int32_t>{
                  {1021, 16384}, {1022, 13312}, {1041, 16384}, {1042, 13312}, {1512, 16384}, {1513, 13312}}));
    zqemu::Emulator emulator;
    // AddCamera gets identity and knobs, but second_values belongs to neither.
    // ApplyControlContents has to follow, or the camera would not know the size given in the text.
    zqemu::CameraModel& camera = emulator.AddCamera(second.identity, second.knobs);
    zqemu::ApplyControlContents(second, camera);
    EXPECT_EQ(zqemu::SecondIntOf(camera.GetSecondChannel().values.at(1022)), 13312);
    auto closing = zqemu::ParseCameraDescription("second:10.0.0.9,command-close-after=0");
    // Zero is a valid count here and is kept as given.
    EXPECT_EQ(closing.knobs.second_channel.end_after, 0u);
    EXPECT_FALSE(closing.knobs.second_channel.end_with_reset);

    auto gvcp = zqemu::ParseCameraDescription("gvcp:10.0.0.5,gvcp-silent-after=60");
    // gvcp-silent-after has no field of its own. It becomes a control fault for any command (0) at
    // any address (none) that lets 60 requests pass and then withholds the reply, with the largest
    // 32-bit count so that it does not run out.
    ASSERT_EQ(gvcp.knobs.control_faults.size(), 1u);
    EXPECT_EQ(gvcp.knobs.control_faults[0].command, 0u);
    EXPECT_FALSE(gvcp.knobs.control_faults[0].address);
    EXPECT_EQ(gvcp.knobs.control_faults[0].kind, zqemu::ControlFaultKind::kNoReply);
    EXPECT_EQ(gvcp.knobs.control_faults[0].skip, 60u);
    EXPECT_EQ(gvcp.knobs.control_faults[0].count, 0xFFFFFFFFu);

    // command-late=1:700000 has the right form, so it is the length of the delay that is refused;
    // the others lack a part or hold no valid number.
    for (const char* bad : {"command-size=16384", "command-late=11001", "command-late=1:700000", "command-trickle=x",
                            "command-silent-after=-1", "gvcp-silent-after=many"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(std::string("second:10.0.0.9,") + bad), std::invalid_argument)
            << bad;
    }
}

// wall=64x48@1500 means width, height and distance: a depth image of 64 x 48 = 3072 pixels, each
// 1500.
TEST(CameraDescription, AWallAsTheDepthScene) {
    auto description = zqemu::ParseCameraDescription("gvcp:10.0.0.5,profile=1005,wall=64x48@1500");
    ASSERT_TRUE(description.knobs.stream.shape.depth_image);
    EXPECT_EQ(*description.knobs.stream.shape.depth_image, std::vector<uint16_t>(64 * 48, 1500));
    // 70000 does not fit the 16 bits of a depth pixel, and 9000 is too long for a side. The others
    // lack the distance, swap the separators or hold a letter.
    for (const char* bad : {"wall=64x48", "wall=64@48x1500", "wall=64x48@70000", "wall=9000x2@1", "wall=ax48@1"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(std::string("gvcp:10.0.0.5,") + bad), std::invalid_argument) << bad;
    }
}

// The pixel the profiles' lens images a point (x, y, z) on, by the forward
// distortion model.
std::pair<int, int> PixelOf(double x, double y, double z) {
    // k3 comes last, behind the two tangential terms, so the radial factor below uses indices 4, 5
    // and 8. A point on the optical axis has a = b = 0 and lands on (cx, cy), rounded to whole
    // pixels. z must not be 0.
    const double* k = zqemu::profile_data::kTofIntrinsics;  // fx fy cx cy k1 k2 p1 p2 k3
    const double a = x / z;
    const double b = y / z;
    const double r2 = a * a + b * b;
    const double c = 1 + r2 * (k[4] + r2 * (k[5] + r2 * k[8]));
    const double xd = c * a + 2 * k[6] * a * b + k[7] * (r2 + 2 * a * a);
    const double yd = c * b + k[6] * (r2 + 2 * b * b) + 2 * k[7] * a * b;
    return {static_cast<int>(std::lround(k[0] * xd + k[2])), static_cast<int>(std::lround(k[1] * yd + k[3]))};
}

// Checks the scene by points in space instead of pixel numbers: PixelOf tells where the lens
// images a point, and the image must hold that point's depth there.
TEST(CameraDescription, ASceneWithShape) {
    auto description = zqemu::ParseCameraDescription("gvcp:10.0.0.5,scene=640x480@1500");
    const auto& shape = description.knobs.stream.shape;
    ASSERT_TRUE(shape.depth_image && shape.amplitude_image);
    ASSERT_EQ(shape.depth_image->size(), 640u * 480u);
    ASSERT_EQ(shape.amplitude_image->size(), 640u * 480u);
    // The row stride of 640 is fixed and nothing checks the bounds, so this fits 640-wide images
    // and points that the lens images inside them.
    auto at = [&](const std::vector<uint16_t>& image, double x, double y, double z) {
        const auto pixel = PixelOf(x, y, z);
        return image[static_cast<size_t>(pixel.second) * 640 + static_cast<size_t>(pixel.first)];
    };
    const std::vector<uint16_t>& depth = *shape.depth_image;
    const std::vector<uint16_t>& amplitude = *shape.amplitude_image;
    // Points of the scene as the help gives it, each where the lens images it.
    EXPECT_EQ(at(depth, 0, 500, 1500), 1500) << "the wall";
    EXPECT_EQ(at(depth, -300, 50, 1000), 1000) << "the box's front";
    // The surface is curved and a pixel's ray seldom meets the exact point, hence the tolerance of
    // 2.
    EXPECT_NEAR(at(depth, 300, 0, 900), 900, 2) << "the sphere's nearest point";
    // The patch lies on the wall but returns no light, so both depth and amplitude are 0 there.
    EXPECT_EQ(at(depth, 400, -450, 1500), 0) << "the dark patch";
    EXPECT_EQ(at(amplitude, 400, -450, 1500), 0);
    EXPECT_EQ(*std::min_element(depth.begin(), depth.end()), 0);
    EXPECT_EQ(*std::max_element(depth.begin(), depth.end()), 1500);
    // A depth of 0 means no measurement. It is compared as 65535, or the dark pixels would count
    // as the nearest.
    const uint16_t nearest = *std::min_element(
        depth.begin(), depth.end(), [](uint16_t a, uint16_t b) { return (a == 0 ? 65535 : a) < (b == 0 ? 65535 : b); });
    EXPECT_EQ(nearest, 900);
    // The box's inner side, seen between its front and the wall in the row of its middle.
    const int row = PixelOf(-300, 50, 1000).second;
    // Looks at columns 0 to 319 only, since the box stands left of the centre and the sphere,
    // whose depths also lie between 1000 and 1500, to the right. The strict bounds leave out the
    // box's front and the wall itself.
    const long side = std::count_if(depth.begin() + row * 640, depth.begin() + row * 640 + 320,
                                    [](uint16_t d) { return d > 1000 && d < 1500; });
    EXPECT_GT(side, 10);
    EXPECT_LT(side, 60);
    // The amplitude: 2000 at 1 m head-on, with the square of the distance and
    // the cosine of incidence; the nearest is the brightest.
    const double box_distance = std::sqrt(300.0 * 300 + 50 * 50 + 1000 * 1000) / 1000;
    // The box point is about 1.045 m away. The cosine of incidence is 1 / 1.045, so 2000 x 0.957 /
    // 1.0925 gives about 1751.
    EXPECT_NEAR(at(amplitude, -300, 50, 1000), 2000 * (1 / box_distance) / (box_distance * box_distance), 3);
    EXPECT_GT(at(amplitude, 300, 0, 900), at(amplitude, -300, 50, 1000));
    EXPECT_GT(at(amplitude, -300, 50, 1000), at(amplitude, 0, 500, 1500));
    EXPECT_GT(at(amplitude, 0, 500, 1500), 0);

    // Another distance moves the objects with the wall.
    auto far = zqemu::ParseCameraDescription("gvcp:10.0.0.5,scene=640x480@2500");
    // The box keeps its 500 in front of the wall: 1000 of 1500 before, 2000 of 2500 now.
    EXPECT_EQ(at(*far.knobs.stream.shape.depth_image, -300, 50, 2000), 2000);
    // 999 has the right form but is too near: the objects need room, as the sphere reaches 600 in
    // front of the wall.
    for (const char* bad : {"scene=640x480@999", "scene=640x480", "scene=640@480", "scene=9000x1@1500"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(std::string("gvcp:10.0.0.5,") + bad), std::invalid_argument) << bad;
    }
}

// A gvcp description without a profile key gets the default profile; profile=none or the ff family
// leaves the camera without one. Keys that are given keep their values either way.
TEST(CameraDescription, AGvcpCameraWithoutProfileIsACompleteK7) {
    struct Case {
        std::string text;
        bool complete;
        std::string firmware;
        uint32_t type;
    };
    const Case cases[] = {
        {"gvcp:10.0.0.5", true, "1.0.3.1_230701", 4},
        {"gvcp:10.0.0.5,fw=V2.0.0_240101,type=9", true, "V2.0.0_240101", 9},
        {"gvcp:10.0.0.5,profile=none", false, "V1.1.3_240105", 4},
        {"gvcp:10.0.0.5,profile=none,fw=V2.0.0_240101", false, "V2.0.0_240101", 4},
        {"ff:10.0.0.5", false, "V1.1.3_240105", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto description = zqemu::ParseCameraDescription(c.text);
        EXPECT_EQ(description.profile.has_value(), c.complete);
        EXPECT_EQ(description.identity.firmware_version, c.firmware);
        EXPECT_EQ(description.identity.device_type_code, c.type);
        // The register the library's open reads first answers only on a complete camera.
        zqemu::Emulator emulator;
        zqemu::AddDescribedCameras(emulator, description);
        // Must hold before Camera(0) is used below.
        ASSERT_EQ(emulator.CameraCount(), 1u);
        EXPECT_EQ(emulator.Camera(0).ReadRegister(0x0934).has_value(), c.complete);
        EXPECT_EQ(emulator.Camera(0).ReadRegister(0x10007000).has_value(), c.complete);  // the model code
    }
    const auto json = zqemu::ParseDescriptionJson(
        R"({"cameras": [{"family": "gvcp", "ip": "10.0.0.5"}, {"family": "gvcp", "ip": "10.0.0.6", "profile": "none"}]})");
    ASSERT_EQ(json.size(), 2u);
    // JSON follows the same rule as the text: no profile key means the default, "none" means no
    // profile.
    EXPECT_EQ(json[0].profile, zqemu::kDefaultProfile);
    EXPECT_EQ(json[0].identity.firmware_version, "1.0.3.1_230701");
    EXPECT_FALSE(json[1].profile);
}

TEST(CameraDescription, ControlChannelKeys) {
    auto description = zqemu::ParseCameraDescription(
        "gvcp:10.0.0.5,reg=0x10002038:3200,reg=0x0A04:7,mem=0x1000B178:0x20000,unknown-reg=5,privilege=exclusive,"
        "readmem-full=1,gvcp-fault=readmem:0x10008D28:3:longer:4,gvcp-fault=any:any:1:none,"
        "gvcp-fault=writereg:0x0A00:1:delay:300:1");
    // Addresses and values may be hexadecimal or decimal, and the pairs keep the order of the
    // text.
    EXPECT_EQ(description.registers, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10002038, 3200}, {0x0A04, 7}}));
    EXPECT_EQ(description.memory_areas, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1000B178, 0x20000}}));
    const zqemu::ControlKnobs& control = description.knobs.control;
    EXPECT_EQ(control.unknown_register_value, 5u);
    EXPECT_TRUE(control.privilege_exclusive);
    EXPECT_FALSE(control.privilege_held_elsewhere);
    EXPECT_TRUE(control.readmem_full_reply);
    const auto& faults = description.knobs.control_faults;
    ASSERT_EQ(faults.size(), 3u);
    // The parts of gvcp-fault are command, address, count, kind, value and skip, the last two
    // optional. writereg:0x0A00:1:delay:300:1 therefore lets one matching request pass and delays
    // the next by 300 ms.
    EXPECT_EQ(faults[2].skip, 1u);
    EXPECT_EQ(faults[2].value, 300u);
    EXPECT_EQ(faults[0].skip, 0u);
    // The name readmem is stored as its GVCP command code, 0x0084.
    EXPECT_EQ(faults[0].command, 0x0084);
    EXPECT_EQ(faults[0].address, 0x10008D28u);
    EXPECT_EQ(faults[0].count, 3u);
    EXPECT_EQ(faults[0].kind, zqemu::ControlFaultKind::kLonger);
    EXPECT_EQ(faults[0].value, 4u);
    // "any" becomes 0 for the command and an empty optional for the address, as address 0 could be
    // meant literally.
    EXPECT_EQ(faults[1].command, 0);
    EXPECT_FALSE(faults[1].address);
    EXPECT_EQ(faults[1].kind, zqemu::ControlFaultKind::kNoReply);

    // Made from an empty identity and default knobs, so what is read back below was put there by
    // ApplyControlContents.
    zqemu::CameraModel camera({}, {});
    zqemu::ApplyControlContents(description, camera);
    EXPECT_EQ(camera.ReadRegister(0x10002038), 3200u);
    // The last byte of the area: 0x20000 bytes end at offset 0x1FFFF.
    EXPECT_TRUE(camera.ReadMemory(0x1000B178 + 0x1FFFF, 1));

    // mem=0:0x8000000 is well formed but asks for 128 MiB, which is too large an area.
    for (const char* bad :
         {"gvcp:10.0.0.5,reg=5", "gvcp:10.0.0.5,privilege=mine", "gvcp:10.0.0.5,mem=0:0x8000000",
          "gvcp:10.0.0.5,gvcp-fault=readreg:any:1:explode", "gvcp:10.0.0.5,gvcp-fault=x:any:1:none"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(bad), std::invalid_argument) << bad;
    }
}

TEST(CameraDescription, ProfilesMakeCompleteCameras) {
    // The profile sets firmware and type unless they are given, before or after it.
    auto w9 = zqemu::ParseCameraDescription("gvcp:10.0.0.40,profile=4002,readback=0x10002044:9");
    EXPECT_EQ(w9.profile, zqemu::Profile::kW9);
    EXPECT_EQ(w9.identity.firmware_version, "V1.0.4_240301");
    EXPECT_EQ(w9.identity.device_type_code, 30u);
    EXPECT_EQ(w9.knobs.control.read_back.at(0x10002044), 9u);
    // fw and type stand before the profile here and still win, so a profile must not overwrite
    // what was given earlier.
    auto given = zqemu::ParseCameraDescription("gvcp:10.0.0.41,fw=1.0.2.5_230301,type=7,profile=2101");
    EXPECT_EQ(given.identity.firmware_version, "1.0.2.5_230301");
    EXPECT_EQ(given.identity.device_type_code, 7u);
    auto after = zqemu::ParseCameraDescription("gvcp:10.0.0.42,profile=2002,fw=V1.1.0_240101");
    EXPECT_EQ(after.identity.firmware_version, "V1.1.0_240101");
    EXPECT_THROW(zqemu::ParseCameraDescription("gvcp:10.0.0.5,profile=9999"), std::invalid_argument);
    EXPECT_THROW(zqemu::ParseCameraDescription("gvcp:10.0.0.5,readback=5"), std::invalid_argument);

    // From JSON too; a derived id has the 16 characters the device layer reads.
    auto descriptions = zqemu::ParseDescriptionJson(
        R"({"cameras": [{"family": "gvcp", "ip": "10.0.0.50", "profile": "2101", "reg": "0x10002004:320"}]})");
    ASSERT_EQ(descriptions.size(), 1u);
    auto cameras = zqemu::ExpandDescription(descriptions[0]);
    ASSERT_EQ(cameras.size(), 1u);
    // With no id key the id is derived. It ends in 32, the hexadecimal form of 50, the last part
    // of the address.
    EXPECT_EQ(cameras[0].first.camera_id, "ZQ01000000000032");
    zqemu::CameraModel camera(cameras[0].first, cameras[0].second);
    zqemu::ApplyControlContents(descriptions[0], camera);
    EXPECT_EQ(camera.ReadRegister(0x10007000), 2101u);  // the model
    // The register given in the text has to be written after the profile's contents, or the
    // profile would overwrite it. Its neighbour 0x10002008 is not in the text and keeps the
    // profile's 480.
    EXPECT_EQ(camera.ReadRegister(0x10002004), 320u);   // the description's own register wins
    EXPECT_EQ(camera.ReadRegister(0x10002008), 480u);
    auto id = camera.ReadMemory(0x00A8, 16);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id->begin(), id->end()), "ZQ01000000000032");
    // The text has no serve key, so these two files are there without being asked for.
    EXPECT_TRUE(camera.ServedFile(24));
    EXPECT_TRUE(camera.ServedFile(25));
}

// Bad input is refused while the text is parsed, before there is a camera. That includes the
// missing file of the serve key, which does not wait until somebody asks for the file.
TEST(CameraDescription, BadTextsAreNamed) {
    const char* bad[] = {
        "gvcp",             // no address
        "camera:10.0.0.1",  // no such family
        "gvcp:10.0.0",      // three parts
        "gvcp:10.0.0.256",
        "gvcp:10.0.0.1,mac=aa:bb",  // short MAC
        "gvcp:10.0.0.1,reply=loud",
        "gvcp:10.0.0.1,delay=-1",
        "gvcp:10.0.0.1,fault=data:x:refuse",
        "gvcp:10.0.0.1,fault=data:0:explode",
        "gvcp:10.0.0.1,colour=red",  // unknown key
        "gvcp:10.0.0.1,count",       // no value
        "gvcp:10.0.0.1,serve=7:/no/such/file",
    };
    for (const char* text : bad) {
        EXPECT_THROW(zqemu::ParseCameraDescription(text), std::invalid_argument) << text;
    }
}

// Each key is taken by one step and named in the help.
TEST(CameraDescription, EveryKeyOnceAndInTheHelp) {
    const std::vector<std::string> keys = zqemu::DescriptionKeys();
    // Guards the loop below, which would pass on an empty list without checking anything.
    EXPECT_GT(keys.size(), 60u);
    // A set drops duplicates, so equal sizes mean that no key is listed twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    const std::string help = zqemu::DescriptionKeysHelp();
    for (const std::string& key : keys) {
        // As a word of a line's key column: after two spaces or ", ", before ' ' or ','.
        bool named = false;
        // The characters around the key matter: a plain search for reg would also succeed inside
        // unknown-reg. The rfind at position 0 covers the first line of the help, which has no
        // line break before it.
        for (const char* before : {"\n  ", ", "}) {
            for (const char* after : {" ", ","}) {
                named = named || help.find(before + key + after) != std::string::npos ||
                        help.rfind("  " + key + after, 0) == 0;
            }
        }
        EXPECT_TRUE(named) << key;
    }
}

// count=51 turns one description into 51 cameras at consecutive addresses, with MAC, id and serial
// number different for each.
TEST(CameraDescription, CountMakesDistinctCameras) {
    auto cameras = zqemu::ExpandDescription(zqemu::ParseCameraDescription("gvcp:10.1.0.250,count=51"));
    ASSERT_EQ(cameras.size(), 51u);
    std::set<std::string> macs, ids, serials;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const zqemu::Identity& id = cameras[i].first;
        EXPECT_EQ(id.ip, 0x0A0100FAu + i);  // across the .255/.0 boundary too
        macs.insert(zqemu::FormatMac(id.mac));
        ids.insert(id.camera_id);
        serials.insert(id.serial_number);
        EXPECT_EQ(id.gateway, (id.ip & 0xFFFFFF00u) | 1);
    }
    EXPECT_EQ(macs.size(), 51u);
    EXPECT_EQ(ids.size(), 51u);
    EXPECT_EQ(serials.size(), 51u);

    auto second = zqemu::ExpandDescription(zqemu::ParseCameraDescription("second:10.1.0.1,count=3"));
    for (const auto& camera : second) {
        // Derived ids of this family have a fixed form, TR and nine more characters.
        EXPECT_EQ(camera.first.camera_id.size(), 11u);
        EXPECT_EQ(camera.first.camera_id.substr(0, 2), "TR");
    }
    EXPECT_NE(second[0].first.camera_id, second[1].first.camera_id);
}

// In JSON a list stands for a repeated key, true for the 1 of a switch, and a count may be a plain
// number. A camera without a family and text that is not JSON both end in the same exception as a
// bad one-line description.
TEST(CameraDescription, JsonFileWithTheSameKeys) {
    auto descriptions = zqemu::ParseDescriptionJson(R"({"cameras": [
        {"family": "gvcp", "ip": "10.0.0.5", "count": 3, "reply": "unicast",
         "fault": ["begin:0:refuse:4", "end:0:close"], "one-byte": true},
        {"family": "second", "ip": "10.0.0.9", "trset": "1"}]})");
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0].count, 3u);
    EXPECT_EQ(descriptions[0].knobs.discovery, zqemu::Route::kUnicast);
    EXPECT_EQ(descriptions[0].knobs.file_faults.size(), 2u);
    EXPECT_TRUE(descriptions[0].knobs.one_byte_pieces);
    EXPECT_EQ(descriptions[1].knobs.trset_reply, std::string("1"));
    EXPECT_THROW(zqemu::ParseDescriptionJson("{\"cameras\": [{\"ip\": \"10.0.0.1\"}]}"), std::invalid_argument);
    EXPECT_THROW(zqemu::ParseDescriptionJson("not json"), std::invalid_argument);
}

}  // namespace

// The laser channel is on unless laser=0 turns it off. Its faults have a stage, a kind and a value
// but no index, unlike the file faults.
TEST(CameraDescription, LaserChannelKeys) {
    const auto plain = zqemu::ParseCameraDescription("gvcp:10.0.0.5");
    EXPECT_TRUE(plain.knobs.laser.enabled);
    EXPECT_FALSE(plain.knobs.laser.whole_silent);
    const auto laser = zqemu::ParseCameraDescription(
        "gvcp:10.0.0.5,laser-whole-silent=1,laser-fault=end:code:7,laser-fault=head:short:9");
    EXPECT_TRUE(laser.knobs.laser.whole_silent);
    // Both faults are kept in the order of the text, so the indices below follow it.
    ASSERT_EQ(laser.knobs.laser.faults.size(), 2u);
    EXPECT_EQ(laser.knobs.laser.faults[0].stage, zqemu::LaserStage::kEnd);
    EXPECT_EQ(laser.knobs.laser.faults[0].kind, zqemu::LaserFault::Kind::kCode);
    EXPECT_EQ(laser.knobs.laser.faults[0].value, 7u);
    EXPECT_EQ(laser.knobs.laser.faults[1].kind, zqemu::LaserFault::Kind::kShort);
    EXPECT_FALSE(zqemu::ParseCameraDescription("gvcp:10.0.0.5,laser=0").knobs.laser.enabled);
    // In turn: no kind, an unknown stage, an unknown kind, and one part too many.
    for (const char* text : {"gvcp:10.0.0.5,laser-fault=head", "gvcp:10.0.0.5,laser-fault=tail:code",
                             "gvcp:10.0.0.5,laser-fault=head:explode", "gvcp:10.0.0.5,laser-fault=head:code:1:2"}) {
        EXPECT_THROW(zqemu::ParseCameraDescription(text), std::invalid_argument) << text;
    }
}
