// JPEG images held in memory, decoded with libjpeg's classic API into packed
// 8-bit BGR rows (three bytes per pixel, top row first, no padding).  No
// shared state: any number of threads may decode at once, each with its own
// buffers.
#pragma once

#include <cstddef>
#include <memory>

// Images wider or taller than this are refused before anything is
// allocated: the size comes from the camera.
constexpr int kJpegMaxSide = 8192;

// Progressive images of more scans than this are refused part-way: each scan
// walks every coefficient of its components again, so a small file of
// thousands of scans would cost seconds per frame.  Encoders use about ten.
constexpr int kJpegMaxScans = 100;

// The image's width and height from its header alone (nothing is decoded):
// 0, or -1 when the data is not a JPEG image or a side is 0 or larger than
// kJpegMaxSide.
int tjpeg_read_size(const unsigned char* data, int length, int& width, int& height);

// Decodes `data` into `buffer`.  An empty `buffer` receives a new one of
// exactly width x height x 3 bytes; a set one is written in place and
// `capacity` is the number of bytes it holds: an image that would not fit
// fails before a byte is written.  On 0, width, height and size (width x
// height x 3) describe the image; -1 on any failure (not a JPEG, damaged or
// cut-off data, a side above kJpegMaxSide, more scans than kJpegMaxScans, a
// buffer too small).
int tjpeg2rgb_1(const unsigned char* data, int length, std::shared_ptr<unsigned char>& buffer, size_t capacity,
                int& width, int& height, int& size);
