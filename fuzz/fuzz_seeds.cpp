// Writes the seed corpora of the fuzzers of what a camera sends, from the
// emulator's side of each wire format (the emulator never uses the
// library's code), in the input layout each fuzzer's header describes:
//   fuzz_seeds <folder>      writes <folder>/<fuzzer>/<seed>
// The corpora under fuzz/corpus/ were made with it; a finding is added
// there by hand beside them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/archive.h"
#include "emulator/camera_documents.h"
#include "emulator/camera_files.h"
#include "emulator/colour_clip.h"
#include "emulator/md5.h"
#include "emulator/second_features.h"
#include "emulator/second_frames.h"
#include "emulator/wire_file.h"
#include "emulator/wire_gvcp.h"
#include "emulator/wire_gvsp.h"
#include "emulator/wire_laser.h"
#include "emulator/wire_legacy.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed is made; Put reads it for each file, so a seed function
// must not run earlier.
fs::path g_root;

// Creates the fuzzer's folder when it is not there yet and replaces a seed of the same name, so a
// second run rewrites its own seeds and leaves files of other names in place.
void Put(const std::string& fuzzer, const std::string& seed, const Bytes& bytes) {
    const fs::path folder = g_root / fuzzer;
    fs::create_directories(folder);
    std::ofstream out(folder / seed, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The source must not lie inside the target vector: the insert may move the storage while the
// bytes are still being read.
void Append(Bytes& to, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    to.insert(to.end(), bytes, bytes + size);
}
void Append(Bytes& to, const Bytes& bytes) { Append(to, bytes.data(), bytes.size()); }
void Append(Bytes& to, const std::string& text) { Append(to, text.data(), text.size()); }
template <size_t N>
void Append(Bytes& to, const std::array<uint8_t, N>& bytes) {
    Append(to, bytes.data(), bytes.size());
}

// A record of the record-stream fuzzers: tag, big-endian length, bytes.
void Record(Bytes& to, uint8_t tag, const Bytes& bytes) {
    to.push_back(tag);
    // Only 16 bits of the size are stored, so a body must stay below 65536 bytes or the length no
    // longer matches what follows. 300 bytes gives 0x01, 0x2C.
    to.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    to.push_back(static_cast<uint8_t>(bytes.size()));
    Append(to, bytes);
}
// The characters alone, with no terminating zero; in a record the length marks where the text
// ends.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes of no pattern a parser could lean on: the emulator's depth pattern.
Bytes Pattern(size_t size, uint32_t frame) { return zqemu::GvspPattern(zqemu::GvspKind::kDepth, frame, size); }

// --- the GigE documents --------------------------------------------------

void GigeDocuments() {
    namespace d = zqemu::document_data;
    // The fuzzer takes two single bytes and then tells the documents apart by position, so an
    // empty one still needs its end byte. Facts 0x83 set bits 0, 1 and 7, and bit 7 is what makes
    // the fuzzer read a sixth document; type 5 | 8 picks entry 5 of its table, 4002, and turns on
    // the depth-to-Z switch.
    auto seed = [](uint8_t facts, uint8_t type, const std::vector<std::string>& documents) {
        Bytes bytes = {facts, type};
        for (const std::string& document : documents) {
            Append(bytes, document);
            bytes.push_back(0x1E);
        }
        return bytes;
    };
    // Recent firmware, open, through memory, a K7 (type index 2).
    Put("gige_documents", "main_memory",
        seed(0x43, 2,
             {d::kMainParamCapability, d::kMainFuncCapability, d::kMainFilter, d::CalibrationDocument(0),
              d::kAlgorithmVersionText}));
    // The two-sensor camera's documents fetched as files, the library's version known.
    Put("gige_documents", "two_sensor_file",
        seed(0x83, 5 | 8,
             {d::kTwoSensorParamCapability, d::kTwoSensorFuncCapability, d::kTwoSensorFilter, d::CalibrationDocument(1),
              d::kAlgorithmVersionText, "1.2.12"}));
    // Older firmware, both sensors faulty, colour encoding 1.
    Put("gige_documents", "faults_old_firmware",
        seed(0x1E, 0,
             {d::kMainParamCapability, d::kMainFuncCapability, d::kMainFilter, d::CalibrationDocument(0), ""}));
}

// --- the second family's replies --------------------------------------------

void TovrikReplies() {
    constexpr int kWidth = 32;
    constexpr int kHeight = 24;
    // The row goes behind the encoded integer and inside the record's body, so the record length
    // counts it. It is what sets the tag 4 records apart, since several carry the same value.
    auto int_value = [](int32_t value, uint8_t row) {
        Bytes bytes = zqemu::SecondInt(value);
        bytes.push_back(row);
        return bytes;
    };
    Bytes open;
    Record(open, 0, Of("0"));
    Record(open, 1, Of(zqemu::DefaultSecondVersion()));
    Record(open, 2, zqemu::SecondDocumentBytes(zqemu::DefaultSecondParamDocument()));
    Record(open, 3, zqemu::SecondDocumentBytes(zqemu::DefaultSecondFuncDocument()));
    Record(open, 4, int_value(kWidth, 0));
    Record(open, 4, int_value(kHeight, 1));
    Record(open, 4, int_value(3, 2));
    Record(open, 4, int_value(kWidth, 3));
    Record(open, 4, int_value(kHeight, 4));
    Record(open, 4, int_value(3, 5));
    Record(open, 4, int_value(kWidth, 6));
    Record(open, 4, int_value(kHeight, 7));
    // 16.0 and 12.0 are half of kWidth and kHeight; change them together with the picture size.
    const double intrinsics[9] = {30.5, 31.5, 16.0, 12.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Record(open, 7, zqemu::SecondDoubles(intrinsics, 9));
    Record(open, 0, Of("0"));
    Put("tovrik_replies", "open", open);

    Bytes frame;
    // The sizes come again ahead of the images, this time without rows 2 and 5, and from the same
    // constants the images are built with, so they agree.
    Record(frame, 4, int_value(kWidth, 0));
    Record(frame, 4, int_value(kHeight, 1));
    Record(frame, 4, int_value(kWidth, 3));
    Record(frame, 4, int_value(kHeight, 4));
    Record(frame, 4, int_value(kWidth, 6));
    Record(frame, 4, int_value(kHeight, 7));
    Record(frame, 7, zqemu::SecondDoubles(intrinsics, 9));
    Record(frame, 8, zqemu::SecondDepthImage(kWidth, kHeight, 1));
    Record(frame, 9, zqemu::SecondAmplitudeImage(kWidth, kHeight, 3, 1));
    Record(frame, 10, zqemu::SecondRawImage(kWidth, kHeight, 1));
    // Built before its records because the size in record 11 precedes the picture in record 12;
    // both come from this one buffer and cannot disagree.
    const Bytes jpeg = zqemu::SecondColourJpeg(kWidth, kHeight, 1);
    Record(frame, 11, zqemu::SecondInt(static_cast<int32_t>(jpeg.size())));
    Record(frame, 12, jpeg);
    Record(frame, 13, zqemu::SecondImageInfo(1700000000, 500000000, 7));
    const auto temperatures = zqemu::SecondTemperatureBytes(41500, 20000);
    Record(frame, 6, Bytes(temperatures.begin(), temperatures.end()));
    Record(frame, 5, zqemu::SecondFloat(12.5f));
    Record(frame, 14, zqemu::SecondText("2.0.3"));
    Put("tovrik_replies", "frame", frame);

    Bytes refusals;
    Record(refusals, 0, Of("1"));
    Record(refusals, 0, Of("Device Busy"));
    Record(refusals, 1, Of("118"));
    // The array is opened but never closed, so the document's wrapping is well formed while the
    // JSON in it does not parse.
    Record(refusals, 2, zqemu::SecondDocumentBytes("{\"capability_list\":[}"));
    Put("tovrik_replies", "refusals", refusals);
}

// --- the file channel ---------------------------------------------------------

Bytes Download(uint32_t file_type, const Bytes& file, uint32_t chunk, const std::string& md5, uint64_t announced) {
    constexpr uint32_t kId = 7;
    // The file type is given twice, in the low bits of this byte and in the head below. Type 9
    // gives 0x89.
    Bytes bytes = {static_cast<uint8_t>(0x80 | file_type)};
    Append(bytes, zqemu::BuildFileRsp(kId, zqemu::kFileMsgDownload, 0, 0));
    // The announced size and the digest are taken from the caller and not from the file, which
    // lets a seed contradict its own data.
    Append(bytes, zqemu::BuildFileHead(kId, 0, file_type, announced, md5));
    uint32_t index = 0;
    // The chunk must not be zero or the loop never ends. 3000 bytes in chunks of 1000 give indexes
    // 0, 1 and 2 at offsets 0, 1000 and 2000; an empty file gives no data message.
    for (size_t at = 0; at < file.size(); at += chunk, ++index) {
        // The last chunk shrinks to what is left, so a size that is no multiple of the chunk never
        // reads past the file.
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(chunk, file.size() - at));
        Append(bytes, zqemu::BuildFileDataHeader(kId, index, length));
        Append(bytes, file.data() + at, length);
    }
    return bytes;
}

void FileMessages() {
    const Bytes file = Pattern(3000, 1);
    const std::string md5 = zqemu::Md5Hex(file.data(), file.size());
    Bytes whole = Download(9, file, 1000, md5, file.size());
    for (uint32_t type = 0; type < 3; ++type) {
        // The 7 repeats Download's kId, so these answers carry the same id as the messages before
        // them.
        Append(whole, zqemu::BuildFileRsp(7, type, 0, 0));
    }
    Put("file_messages", "download", whole);
    // Two chunks of 1500 bytes, with a digest as long as an MD5 in hex but not computed from the
    // file.
    Put("file_messages", "bad_digest", Download(7, file, 1500, std::string(32, '0'), file.size()));
    // More announced than comes: the ring of three buffers and its thread.
    Put("file_messages", "announces_more", Download(12, file, 3000, md5, 5u << 20));
    // The same first byte as the type 9 download, but answers with a non-zero last argument follow
    // and neither a head nor data.
    Bytes refused = {0x80 | 9};
    Append(refused, zqemu::BuildFileRsp(7, zqemu::kFileMsgDownload, 0, 2));
    Append(refused, zqemu::BuildFileRsp(7, 0, 0, 3));
    Put("file_messages", "refused", refused);
}

// --- the small answers ---------------------------------------------------------

void SmallAnswers() {
    using zqemu::LegacyStage;
    const auto start = zqemu::BuildLegacyReply(LegacyStage::kStart, 0, 0);
    Put("legacy_replies", "start_ok", Bytes(start.begin(), start.end()));
    const auto block = zqemu::BuildLegacyReply(LegacyStage::kBlock, 0, 41);
    Put("legacy_replies", "block_ok", Bytes(block.begin(), block.end()));
    const auto refused = zqemu::BuildLegacyReply(LegacyStage::kEnd, 5, 0);
    Put("legacy_replies", "end_refused", Bytes(refused.begin(), refused.end()));
    // The first four bytes of the block answer above.
    Put("legacy_replies", "short", Bytes(block.begin(), block.begin() + 4));

    Put("laser_replies", "head_ok", zqemu::BuildLaserReply(zqemu::LaserStage::kHead, 0));
    Put("laser_replies", "whole_refused", zqemu::BuildLaserReply(zqemu::LaserStage::kWhole, 3));
    const Bytes piece = zqemu::BuildLaserReply(zqemu::LaserStage::kPiece, 0);
    // The laser fuzzer expects acceptance only from 16 bytes on with bytes 8 to 15 zero, so these
    // 12 must be refused whatever they hold.
    Put("laser_replies", "short", Bytes(piece.begin(), piece.begin() + 12));

    const auto ack = zqemu::BuildForceIpAck(0x1234);
    Put("force_ip_acks", "ack", Bytes(ack.begin(), ack.end()));
    // A GVCP acknowledgement header has 8 bytes with the id in the last two, so this cut ends just
    // before the id.
    Put("force_ip_acks", "short", Bytes(ack.begin(), ack.begin() + 6));

    // The first byte picks the sender in the fuzzer: 0 the camera's current address, 1 its new
    // one, 2 another host. The rest is the datagram.
    Put("ip_change_replies", "no_objection", {0, '0'});
    // The last two bytes are not printable; the fuzzer traps if its escaped log text still holds
    // such a character.
    Put("ip_change_replies", "objection", {1, 'b', 'u', 's', 'y', 0x1B, 0xFF});
    Put("ip_change_replies", "foreign", {2, '1'});
}

// --- archives and pictures -----------------------------------------------------

void Archives() {
    Put("zip_extract", "location_map", zqemu::WriteZip(zqemu::LocationMapEntries(zqemu::LocationMapForm::kPlain)));
    Put("zip_extract", "escaping", zqemu::WriteZip(zqemu::LocationMapEntries(zqemu::LocationMapForm::kEscaping)));
    // Holds a folder entry, a file inside it, a file of 70000 bytes, whose size does not fit in 16
    // bits, and a name with a backslash as separator.
    Put("zip_extract", "folders",
        zqemu::WriteZip({{"sub/", {}},
                         {"sub/a.txt", Pattern(500, 2)},
                         {"stop.txt", Bytes(70000, 0)},
                         {"sub\\b.txt", Pattern(10, 3)}}));
}

void Pictures() {
    Bytes jpeg = {6};  // the whole capacity, payload type 1
    Append(jpeg, zqemu::SecondColourJpeg(32, 24, 1));
    Put("jpeg_colour", "second_family", jpeg);
    // Without a clip the two seeds below are left out and the run still succeeds.
    if (const auto clip = zqemu::MakeColourClip(zqemu::ColourCodec::kJpeg, 64, 48, 1)) {
        // The fuzzer adds 2 to the low three bits, so 1 gives 3 eighths: of the 64 * 48 * 3 = 9216
        // bytes needed, 3456 are offered.
        Bytes picture = {1};  // two eighths of the capacity: refused
        Append(picture, clip->frames[0]);
        Put("jpeg_colour", "clip_small_buffer", picture);
        // An encoded payload packet (type 8): the prefix with the time, then the picture.
        Bytes packet = {static_cast<uint8_t>(3 << 3 | 6), 0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00};
        // Nine bytes stand ahead of the picture. The settings byte is 30: bits 3 to 5 give index
        // 3, payload type 8, and the low bits 6 + 2 = 8 eighths. The other eight are the prefix
        // the payload reader skips; read big-endian they are 1700000000, the number also used for
        // the image info of the second family's frame.
        Append(packet, clip->frames[0]);
        Put("jpeg_colour", "encoded_packet", packet);
    }
}

// --- PTP ------------------------------------------------------------------------

// A Delay_Req of domain 10 as a slave sends it (no emulator plays one): the
// header of 34 bytes and a zero origin time stamp.
Bytes DelayReq(uint16_t sequence, uint16_t port) {
    // 34 header bytes and 10 of time stamp. What is not set below stays zero, the high byte of the
    // length at offset 2 included.
    Bytes request(44, 0);
    request[0] = 0x01;
    request[1] = 0x02;
    request[3] = 44;
    request[4] = 10;
    for (int i = 0; i < 8; ++i) {
        // The sender's clock identity, 0x10 to 0x17 in every request; only port and sequence tell
        // requests apart.
        request[20 + i] = static_cast<uint8_t>(0x10 + i);
    }
    request[28] = static_cast<uint8_t>(port >> 8);
    request[29] = static_cast<uint8_t>(port);
    request[30] = static_cast<uint8_t>(sequence >> 8);
    request[31] = static_cast<uint8_t>(sequence);
    // The control field, which is 1 for a Delay_Req.
    request[32] = 1;
    return request;
}

void Ptp() {
    Bytes requests;
    for (uint16_t i = 0; i < 6; ++i) {
        // Sequences 0 to 4 go under tag 1 and the last, 5, under tag 3, all from port 7.
        Record(requests, i == 5 ? 3 : 1, DelayReq(i, 7));
    }
    Put("ptp_receive", "delay_requests", requests);
    Bytes general;
    // An Announce is the 34-byte header and a 30-byte body; the body, clock identity and sequence
    // stay zero here.
    Bytes announce(64, 0);
    announce[0] = 0x0B;
    announce[1] = 0x02;
    announce[3] = 64;
    announce[4] = 10;
    Record(general, 0, announce);
    Bytes other_domain = DelayReq(1, 2);
    // One off the domain 10 that the other messages carry; the rest remains a well-formed request.
    other_domain[4] = 11;
    Record(general, 1, other_domain);
    const Bytes cut = DelayReq(2, 3);
    // Cut just before the clock identity at offset 20 and inside the header, while the message's
    // own length field still says 44. The record's length is the true 20.
    Record(general, 3, Bytes(cut.begin(), cut.begin() + 20));
    Put("ptp_receive", "general_and_short", general);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    // Must come before the calls below, which find their folder through it. They share nothing
    // else and write to separate folders, so their order is free.
    g_root = argv[1];
    GigeDocuments();
    TovrikReplies();
    FileMessages();
    SmallAnswers();
    Archives();
    Pictures();
    Ptp();
    return 0;
}
