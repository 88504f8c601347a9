/*
 * Decodes and encodes the fixed-size messages of the camera's TCP file channel. The parsers read
 * from a bare pointer without a length, so the caller must hold the whole message before calling
 * them. The builders start from zeroed arrays and share one routine for the 12 leading bytes,
 * after which each adds its own fields.
 */
#include "emulator/wire_file.h"

#include <algorithm>
#include <cstring>

namespace zqemu {

namespace {

void PutLe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void PutHeader(uint8_t* p, uint32_t reqid, uint32_t type, uint32_t index) {
    PutLe32(p, reqid);
    PutLe32(p + 4, type);
    PutLe32(p + 8, index);
}

}  // namespace

// Assembles the number byte by byte, so neither the alignment of data nor the host's byte order
// matters.
uint32_t GetLe32(const uint8_t* data) {
    return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

FileHeader ParseFileHeader(const uint8_t* data) {
    FileHeader header;
    header.reqid = GetLe32(data);
    header.type = GetLe32(data + 4);
    header.index = GetLe32(data + 8);
    return header;
}

FileBegin ParseFileBegin(const uint8_t* data) {
    FileBegin begin;
    begin.header = ParseFileHeader(data);
    begin.file_type = GetLe32(data + 12);
    begin.file_length = static_cast<uint64_t>(GetLe32(data + 16)) | (static_cast<uint64_t>(GetLe32(data + 20)) << 32);
    const char* md5 = reinterpret_cast<const char*>(data + 24);
    // strnlen stops at the end of the field, so a 64-character text with no zero byte behind it is
    // taken whole.
    begin.md5.assign(md5, strnlen(md5, kFileMd5Field));
    return begin;
}

std::array<uint8_t, kFileRspSize> BuildFileRsp(uint32_t reqid, uint32_t type, uint32_t index, uint32_t errcode) {
    std::array<uint8_t, kFileRspSize> rsp{};
    PutHeader(rsp.data(), reqid, type, index);
    PutLe32(&rsp[12], errcode);
    return rsp;
}

FileRsp ParseFileRsp(const uint8_t* data) {
    FileRsp rsp;
    rsp.header = ParseFileHeader(data);
    rsp.errcode = GetLe32(data + 12);
    return rsp;
}

std::array<uint8_t, kFileBeginSize> BuildFileHead(uint32_t reqid, uint32_t index, uint32_t file_type, uint64_t length,
                                                  const std::string& md5) {
    std::array<uint8_t, kFileBeginSize> head{};
    PutHeader(head.data(), reqid, kFileMsgBegin, index);
    PutLe32(&head[12], file_type);
    // The high word goes first here, the reverse of what ParseFileBegin reads: a length of 5 puts
    // zeros at 16-19 and 05 00 00 00 at 20-23.
    PutLe32(&head[16], static_cast<uint32_t>(length >> 32));
    PutLe32(&head[20], static_cast<uint32_t>(length));
    // A longer text is cut at 64 bytes; a shorter one leaves the array's zeros behind it.
    std::memcpy(&head[24], md5.data(), std::min(md5.size(), kFileMd5Field));
    return head;
}

std::array<uint8_t, kFileDataHeaderSize> BuildFileDataHeader(uint32_t reqid, uint32_t index, uint32_t length) {
    std::array<uint8_t, kFileDataHeaderSize> header{};
    PutHeader(header.data(), reqid, kFileMsgData, index);
    PutLe32(&header[12], length);
    return header;
}

}  // namespace zqemu
