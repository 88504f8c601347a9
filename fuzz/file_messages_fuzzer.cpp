// libFuzzer entry for what a camera sends on its file channel (TCP 9900).
// An input is a settings byte, then the camera's bytes of one download as
// the host reads them: the answer to the request (16 bytes), the file head
// (88 bytes), data messages (12 header bytes, a 4-byte length, the data),
// and whatever follows read as answers to the messages of an upload.
//
//   byte 0: the requested file type (mod 26); bit 6 the head's own file
//           type instead, bit 7 the answer's own request id instead of a
//           fixed one, so that the checks pass and the later steps run
//
// The data go through the download's buffer ring and digest as in the
// receive loop; the digest of all the bytes stored must be the MD5 of the
// bytes received, and no store may hold more than the head announced.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/common/byte_order.h"
#include "api/common/md5.h"
#include "api/network/download_digest.h"
#include "api/network/file_msg.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint32_t kFixedId = 0x1234;

void Download(zqfuzz::FuzzInput& in, const FileMsgHead& head) {
    FQAPI::DownloadDigest digest(head.file_length);
    MD5 stored_md5;
    uint64_t stored = 0;
    auto receive = [&in](uint8_t* into, size_t size) { return in.Take(into, size) ? 0 : -3; };
    auto store = [&](const uint8_t* bytes, size_t size) {
        stored_md5.Update(bytes, size);
        stored += size;
        return 0;
    };
    uint64_t total = 0;
    for (;;) {
        uint8_t header_bytes[kFileMsgHeaderSize];
        uint8_t length_bytes[4];
        if (!in.Take(header_bytes, sizeof header_bytes) || !in.Take(length_bytes, sizeof length_bytes)) {
            return;
        }
        const FileMsgHeader header = ParseFileMsgHeader(header_bytes);
        const uint32_t length = FQAPI::ReadLe32(length_bytes);
        if (!FileMsgDataAccepted(header, length, head.header.reqid, head.file_length - total)) {
            return;
        }
        if (FQAPI::ReceiveDownloadData(digest, length, receive, store) != 0) {
            return;
        }
        total += length;
        if (FQAPI::StoreDownloadData(digest, store) != 0) {
            return;
        }
        if (stored != total || total > head.file_length) {
            __builtin_trap();  // every byte received is written once, and no more than announced
        }
        if (total == head.file_length) {
            if (digest.Finish() != stored_md5.ToString()) {
                __builtin_trap();  // the digest is of exactly the bytes written
            }
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zqfuzz::FuzzInput in(data, size);
    const uint8_t settings = in.Byte();
    uint8_t answer[kFileMsgRspSize];
    if (!in.Take(answer, sizeof answer)) {
        return 0;
    }
    const FileMsgRsp rsp = ParseFileMsgRsp(answer);
    const uint32_t reqid = (settings & 0x80) != 0 ? rsp.header.reqid : kFixedId;
    if (FileMsgRspAccepts(rsp, reqid, kFileMsgDownload)) {
        uint8_t head_bytes[kFileMsgBeginSize];
        if (in.Take(head_bytes, sizeof head_bytes)) {
            const FileMsgHead head = ParseFileMsgHead(head_bytes);
            if (head.md5.size() > kFileMsgMd5Field) {
                __builtin_trap();
            }
            const uint32_t type = (settings & 0x40) != 0 ? head.file_type : settings % 26u;
            if (CheckFileMsgHead(head, type) == FileMsgHeadCheck::kAccepted) {
                Download(in, head);
            }
        }
    }
    // The rest as the answers to an upload's begin, data and end.
    for (uint32_t type = 0; !in.Done(); type = (type + 1) % 3) {
        std::string reply(in.Left() < kFileMsgRspSize ? in.Left() : kFileMsgRspSize, '\0');
        (void)in.Take(&reply[0], reply.size());
        (void)CheckFileMsgRsp(reqid, type, reply);
    }
    return 0;
}
