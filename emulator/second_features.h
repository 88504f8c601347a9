// What a second-family camera knows of its own features, as its command
// server on TCP 8088 answers for them: the version text, the two capability
// documents, one stored value per feature, the temperatures and the image
// region.  Pure: values, their bytes and the default documents; the server
// (front_second_tcp.cpp) holds them in the model.
//
// As the camera reads the host: a feature id (1000-3999) is a write, its
// status, the value's bytes and a second status; 10000 + id is a read, its
// status and, after NULL, the value's bytes.  An int or a float is 4 bytes
// (little-endian; IEEE 754 single precision), a bool 1 byte, the algorithm
// version text (read as 14006) 64 zero-padded bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zqemu {

constexpr int kSecondStop = 9;
constexpr int kSecondParamCapability = 7;
constexpr int kSecondFuncCapability = 8;
constexpr int kSecondSetImageSize = 23;
constexpr int kSecondGetTemp = 34;
constexpr int kSecondVersion = 4001;
constexpr int kSecondAlgorithmVersion = 4006;
constexpr int kSecondReadBase = 10000;
constexpr size_t kSecondDocumentSize = 3072;
constexpr size_t kSecondRegionSize = 16;
constexpr size_t kSecondTextSize = 64;

// The feature a write code sets (1000-3999) or a read code reads
// (11000-13999, and 14006); none for any other code.
std::optional<int> SecondWrittenFeature(int code);
std::optional<int> SecondReadFeature(int code);
// The size of a feature's value: 4 for an int or a float, 1 for a bool, 64
// for a text.
size_t SecondValueSize(int id);

std::vector<uint8_t> SecondInt(int32_t value);
std::vector<uint8_t> SecondFloat(float value);
std::vector<uint8_t> SecondBool(bool value);
std::vector<uint8_t> SecondText(const std::string& text);  // zero-padded (cut) to 64 bytes
int32_t SecondIntOf(const std::vector<uint8_t>& bytes);    // 0 when shorter than 4
float SecondFloatOf(const std::vector<uint8_t>& bytes);

// A capability document as the camera sends it: its text, then zero bytes up
// to 3072 (a longer text is cut there).
std::vector<uint8_t> SecondDocumentBytes(const std::string& text);

// GET_TEMP's 4 bytes: the sensor value, then the device value, unsigned
// 16-bit little-endian (the host reads s / 1000 and 2 * d / 1000 degrees).
std::array<uint8_t, 4> SecondTemperatureBytes(uint16_t sensor, uint16_t device);

// SET_IMAGE_SIZE's payload: offset x, offset y and the far corner x and y
// of the region, four i32 little-endian.
struct SecondRegion {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};
SecondRegion DecodeSecondRegion(const uint8_t* data);  // kSecondRegionSize bytes

// The camera as it comes: "1.2.0#2.0.3" (keeps its own clock), its two
// documents and the values behind them.
std::string DefaultSecondVersion();
std::string DefaultSecondParamDocument();
std::string DefaultSecondFuncDocument();
std::map<int, std::vector<uint8_t>> DefaultSecondValues();

}  // namespace zqemu
