/*
 * Builds, parses and checks the fixed-layout messages of a file transfer, without touching a
 * socket. Each message starts with the same three little-endian words: request id, type and index.
 * A sender takes an id from NextFileMsgReqId, builds its message with it and later matches the
 * reply against that id. The id counter is the only shared state, and it is atomic.
 */
#include "api/network/file_msg.h"

#include <algorithm>
#include <cstring>

#include "api/common/byte_order.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"

using FQAPI::ReadLe32;
using FQAPI::WriteLe32;

namespace {

void PutHeader(uint8_t* out, uint32_t reqid, uint32_t type, uint32_t index) {
    WriteLe32(out, reqid);
    WriteLe32(out + 4, type);
    WriteLe32(out + 8, index);
}

// Ids the process has handed out; the first call gives 1.
std::atomic<uint32_t> g_fileMsgReqId{0};

}  // namespace

void BuildFileMsgBegin(uint8_t out[kFileMsgBeginSize], uint32_t reqid, uint32_t type, uint32_t index,
                       uint32_t file_type, uint64_t file_length, const std::string& md5) {
    // Clears the digest field first, so a digest shorter than the field is followed by zeros; a
    // longer one is cut to the field by the copy below.
    std::memset(out, 0, kFileMsgBeginSize);
    PutHeader(out, reqid, type, index);
    WriteLe32(out + 12, file_type);
    // The low word goes first: a length of 0x100000002 puts 2 at offset 16 and 1 at offset 20.
    WriteLe32(out + 16, static_cast<uint32_t>(file_length));
    WriteLe32(out + 20, static_cast<uint32_t>(file_length >> 32));
    std::memcpy(out + 24, md5.data(), std::min(md5.size(), kFileMsgMd5Field));
}

void BuildFileMsgDataHeader(uint8_t out[kFileMsgDataHeaderSize], uint32_t reqid, uint32_t index, uint32_t length) {
    PutHeader(out, reqid, kFileMsgData, index);
    WriteLe32(out + 12, length);
}

void BuildFileMsgEnd(uint8_t out[kFileMsgEndSize], uint32_t reqid) { PutHeader(out, reqid, kFileMsgEnd, 0); }

void BuildFileMsgRsp(uint8_t out[kFileMsgRspSize], uint32_t reqid, uint32_t type, uint32_t index, uint32_t errcode) {
    PutHeader(out, reqid, type, index);
    WriteLe32(out + 12, errcode);
}

FileMsgHeader ParseFileMsgHeader(const uint8_t data[kFileMsgHeaderSize]) {
    FileMsgHeader header;
    header.reqid = ReadLe32(data);
    header.type = ReadLe32(data + 4);
    header.index = ReadLe32(data + 8);
    return header;
}

FileMsgRsp ParseFileMsgRsp(const uint8_t data[kFileMsgRspSize]) {
    FileMsgRsp rsp;
    rsp.header = ParseFileMsgHeader(data);
    rsp.errcode = ReadLe32(data + 12);
    return rsp;
}

FileMsgHead ParseFileMsgHead(const uint8_t data[kFileMsgBeginSize]) {
    FileMsgHead head;
    head.header = ParseFileMsgHeader(data);
    head.file_type = ReadLe32(data + 12);
    // Unlike the begin, the head's length comes as two words, high word first.
    head.file_length = (static_cast<uint64_t>(ReadLe32(data + 16)) << 32) | ReadLe32(data + 20);
    const char* md5 = reinterpret_cast<const char*>(data + 24);
    // A digest that fills the whole field has no terminating null, so the search for one stops at
    // the field's end.
    head.md5.assign(md5, strnlen(md5, kFileMsgMd5Field));
    return head;
}

// The reply's index is not compared; id, type and a zero error code decide.
bool FileMsgRspAccepts(const FileMsgRsp& rsp, uint32_t reqid, uint32_t type) {
    return rsp.header.reqid == reqid && rsp.header.type == type && rsp.errcode == 0;
}

FileMsgHeadCheck CheckFileMsgHead(const FileMsgHead& head, uint32_t file_type) {
    // Tested before the length, so an empty file with a wrong type or no digest is refused, not
    // reported as empty. Empty is a result of its own because DownloadDigest needs a length of at
    // least 1.
    if (head.header.type != kFileMsgBegin || head.file_type != file_type || head.md5.empty()) {
        return FileMsgHeadCheck::kRefused;
    }
    return head.file_length == 0 ? FileMsgHeadCheck::kEmpty : FileMsgHeadCheck::kAccepted;
}

// With 100 bytes left, a message of 101 is refused, so the accepted messages cannot add up to more
// than the announced file.
bool FileMsgDataAccepted(const FileMsgHeader& header, uint32_t length, uint32_t reqid, uint64_t left) {
    return header.reqid == reqid && header.type == kFileMsgData && length != 0 && length <= left;
}

int CheckFileMsgRsp(uint32_t reqid, uint32_t type, const std::string& reply) {
    // The parser reads a fixed number of bytes without a size of its own, so a short reply must
    // stop here. Bytes beyond that number are ignored.
    if (reply.size() < kFileMsgRspSize) {
        LOG(ERROR) << " convert rsp to file_msg_rsp error, strrsp:" << FQAPI::EscapeForLog(reply);
        return -4;
    }
    const FileMsgRsp rsp = ParseFileMsgRsp(reinterpret_cast<const uint8_t*>(reply.data()));
    if (FileMsgRspAccepts(rsp, reqid, type)) {
        return 0;
    }
    LOG(ERROR) << " recv rsp msg_errcode:" << rsp.errcode << " msg_reqid:" << rsp.header.reqid
               << " msg_type:" << rsp.header.type << ", not match req msg_id:" << reqid << " req msg_type:" << type
               << " except msg_errcode:" << 0;
    return -4;
}

// Skips 0xFFFFFFFF and 0 as the counter wraps: a call that draws 0xFFFFFFFF draws again, gets 0,
// draws once more and returns 1. Each draw is one atomic add, so threads calling together get
// different ids.
uint32_t NextFileMsgReqId(std::atomic<uint32_t>& counter) {
    uint32_t id = counter.fetch_add(1);
    if (id == 0xFFFFFFFFu) {
        id = counter.fetch_add(1);
    }
    if (id == 0) {
        id = counter.fetch_add(1);
    }
    return id;
}

uint32_t NextFileMsgReqId() { return NextFileMsgReqId(g_fileMsgReqId); }
