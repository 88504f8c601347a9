// The messages of the camera's TCP file channel (port 9900) as pure
// builders and readers (no sockets), the answer check and the request ids.
// Every field is an unsigned 32-bit little-endian number unless said
// otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kFileMsgBegin = 0;  // upload begin; in a download, the camera's file head
constexpr uint32_t kFileMsgData = 1;
constexpr uint32_t kFileMsgEnd = 2;
constexpr uint32_t kFileMsgDownload = 6;

constexpr size_t kFileMsgHeaderSize = 12;      // msg_reqid, msg_type, msg_index
constexpr size_t kFileMsgBeginSize = 88;       // also the download's file head
constexpr size_t kFileMsgDataHeaderSize = 16;  // the header and msg_len
constexpr size_t kFileMsgEndSize = 12;
constexpr size_t kFileMsgRspSize = 16;
constexpr size_t kFileMsgMd5Field = 64;
constexpr size_t kFileChunk = 2097152;  // data bytes per message the host sends

// The 12 bytes every message opens with.
struct FileMsgHeader {
    uint32_t reqid = 0;
    uint32_t type = 0;
    uint32_t index = 0;
};

struct FileMsgRsp {
    FileMsgHeader header;
    uint32_t errcode = 0;  // 0: accepted
};

// The download's file head.
struct FileMsgHead {
    FileMsgHeader header;
    uint32_t file_type = 0;
    uint64_t file_length = 0;  // from the high word at 16 and the low word at 20
    std::string md5;           // up to its first zero byte, at most 64 characters
};

// file_msg_begin: file_length as one 64-bit little-endian number, the MD5
// text zero-padded in 64 bytes (cut at 64).
void BuildFileMsgBegin(uint8_t out[kFileMsgBeginSize], uint32_t reqid, uint32_t type, uint32_t index,
                       uint32_t file_type, uint64_t file_length, const std::string& md5);
void BuildFileMsgDataHeader(uint8_t out[kFileMsgDataHeaderSize], uint32_t reqid, uint32_t index, uint32_t length);
void BuildFileMsgEnd(uint8_t out[kFileMsgEndSize], uint32_t reqid);
void BuildFileMsgRsp(uint8_t out[kFileMsgRspSize], uint32_t reqid, uint32_t type, uint32_t index, uint32_t errcode);

FileMsgHeader ParseFileMsgHeader(const uint8_t data[kFileMsgHeaderSize]);
FileMsgRsp ParseFileMsgRsp(const uint8_t data[kFileMsgRspSize]);
FileMsgHead ParseFileMsgHead(const uint8_t data[kFileMsgBeginSize]);

// Whether an answer accepts the message of `reqid` and `type`: the same id
// and type, and code 0.
bool FileMsgRspAccepts(const FileMsgRsp& rsp, uint32_t reqid, uint32_t type);

// The download's file head as the host takes it: a head (type 0) of the
// requested file type with a digest text, announcing at least one byte.
enum class FileMsgHeadCheck { kAccepted, kRefused, kEmpty };
FileMsgHeadCheck CheckFileMsgHead(const FileMsgHead& head, uint32_t file_type);

// A download's data message: the head's request id, type 1, and 1 up to
// `left` bytes (what the head announced and has not yet come).
bool FileMsgDataAccepted(const FileMsgHeader& header, uint32_t length, uint32_t reqid, uint64_t left);

// The check of every answer to an upload message: 0 when `reply` is at
// least 16 bytes and accepts the message of `reqid` and `type`, otherwise
// -4 with one Error line (the camera's code reaches the log only).
int CheckFileMsgRsp(uint32_t reqid, uint32_t type, const std::string& reply);

// The next request id from `counter`: 1, 2, ..., 0xFFFFFFFE, then 1 again;
// 0 and 0xFFFFFFFF are never handed out.
uint32_t NextFileMsgReqId(std::atomic<uint32_t>& counter);

// The next request id of the process's one counter, shared by every
// transfer on every thread.
uint32_t NextFileMsgReqId();
