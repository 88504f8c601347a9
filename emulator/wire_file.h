// The camera's side of the TCP file channel (port 9900).  Every field is an
// unsigned 32-bit little-endian number unless said otherwise.  Pure
// functions, no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zqemu {

constexpr uint16_t kFilePort = 9900;
constexpr uint32_t kFileMsgBegin = 0;  // upload begin; in a download, the camera's file head
constexpr uint32_t kFileMsgData = 1;
constexpr uint32_t kFileMsgEnd = 2;
constexpr uint32_t kFileMsgDownload = 6;
constexpr size_t kFileHeaderSize = 12;  // msg_reqid, msg_type, msg_index
constexpr size_t kFileBeginSize = 88;
constexpr size_t kFileDataHeaderSize = 16;
constexpr size_t kFileRspSize = 16;
constexpr size_t kFileMd5Field = 64;

// The 12 bytes every message opens with.
struct FileHeader {
    uint32_t reqid = 0;
    uint32_t type = 0;
    uint32_t index = 0;
};
FileHeader ParseFileHeader(const uint8_t* data);  // 12 bytes

// An upload or download begin, 88 bytes: the header, file_type at 12, the
// 64-bit file_length at 16, the MD5 text in the 64 bytes at 24 (up to its
// first zero byte).
struct FileBegin {
    FileHeader header;
    uint32_t file_type = 0;
    uint64_t file_length = 0;
    std::string md5;
};
FileBegin ParseFileBegin(const uint8_t* data);  // 88 bytes

// file_msg_rsp: the answered message's id, type and index, and the code.
std::array<uint8_t, kFileRspSize> BuildFileRsp(uint32_t reqid, uint32_t type, uint32_t index, uint32_t errcode);
struct FileRsp {
    FileHeader header;
    uint32_t errcode = 0;
};
FileRsp ParseFileRsp(const uint8_t* data);  // 16 bytes

// The download's file head, 88 bytes: type 0, the length as two words,
// high word first, the MD5 text zero-padded in 64 bytes.
std::array<uint8_t, kFileBeginSize> BuildFileHead(uint32_t reqid, uint32_t index, uint32_t file_type, uint64_t length,
                                                  const std::string& md5);

// The 16 bytes in front of a data message's bytes.
std::array<uint8_t, kFileDataHeaderSize> BuildFileDataHeader(uint32_t reqid, uint32_t index, uint32_t length);

uint32_t GetLe32(const uint8_t* data);

}  // namespace zqemu
