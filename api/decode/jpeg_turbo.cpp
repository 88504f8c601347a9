#include "api/decode/jpeg_turbo.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
}

#include "api/common/log_rate.h"
#include "api/common/logging.h"

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the setjmp of the step that was running.  The
// functions that call setjmp hold only plain values, so the jump skips no
// destructor.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    bool decoding = false;  // the scan data is being decoded
    bool damaged = false;   // ... and libjpeg made up part of the picture
};

void ErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// Warnings of damaged data would go to standard error; the result says enough.
void OutputMessage(j_common_ptr) {}

// A warning while the scan data is decoded means libjpeg went on past data
// it could not use (a marker in the middle of a scan, a bad code) and
// filled the rest with grey: no picture of the camera's.  Bytes left over
// after a scan that was decoded whole cost nothing of the image.
void EmitMessage(j_common_ptr cinfo, int level) {
    auto* error = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0) {
        ++error->pub.num_warnings;
        if (error->decoding && error->pub.msg_code != JWRN_EXTRANEOUS_DATA) {
            error->damaged = true;
        }
    }
}

// The whole image is in memory from the start: there is never more data.
void InitSource(j_decompress_ptr) {}
boolean FillInputBuffer(j_decompress_ptr) { return FALSE; }
void SkipInputData(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* source = cinfo->src;
    if (count <= 0) {
        return;
    }
    if (static_cast<size_t>(count) > source->bytes_in_buffer) {
        source->next_input_byte += source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
        return;
    }
    source->next_input_byte += count;
    source->bytes_in_buffer -= static_cast<size_t>(count);
}
void TermSource(j_decompress_ptr) {}

struct ScanLimit {
    jpeg_progress_mgr pub{};
    bool exceeded = false;
};

// Called as the input is consumed, at least once per scan: past the limit it
// ends the decode as a fatal error does.
void LimitScans(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > kJpegMaxScans) {
        reinterpret_cast<ScanLimit*>(cinfo->progress)->exceeded = true;
        ErrorExit(common);
    }
}

struct Decompressor {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
    jpeg_source_mgr source;
    ScanLimit scans;
    bool created = false;

    Decompressor() {
        std::memset(&cinfo, 0, sizeof(cinfo));
        std::memset(&source, 0, sizeof(source));
        cinfo.err = jpeg_std_error(&error.pub);
        error.pub.error_exit = ErrorExit;
        error.pub.output_message = OutputMessage;
        error.pub.emit_message = EmitMessage;
        source.init_source = InitSource;
        source.fill_input_buffer = FillInputBuffer;
        source.skip_input_data = SkipInputData;
        source.resync_to_restart = jpeg_resync_to_restart;
        source.term_source = TermSource;
        scans.pub.progress_monitor = LimitScans;
    }
    ~Decompressor() {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

enum class Step { kOk, kFatal, kFailed };

// Creates the decompressor, reads the header and fixes the output: BGR at
// scale 1/1.
Step ReadHeader(Decompressor& d, const unsigned char* data, size_t length) {
    if (setjmp(d.error.jump) != 0) {
        return Step::kFatal;
    }
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    d.source.next_input_byte = data;
    d.source.bytes_in_buffer = length;
    d.cinfo.src = &d.source;
    d.cinfo.progress = &d.scans.pub;
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) {
        return Step::kFailed;  // the data ended inside the header
    }
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = 1;
    d.cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&d.cinfo);
    return Step::kOk;
}

// Decodes every scanline straight into its row of `out`.  The source never
// suspends for more data, so a read that yields no row means the data ended
// before the image did.
Step DecodeRows(Decompressor& d, unsigned char* out, size_t row_bytes) {
    if (setjmp(d.error.jump) != 0) {
        return Step::kFatal;
    }
    d.error.decoding = true;
    if (!jpeg_start_decompress(&d.cinfo)) {
        return Step::kFatal;
    }
    constexpr int kRowsPerRead = 16;
    JSAMPROW rows[kRowsPerRead];
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JDIMENSION first = d.cinfo.output_scanline;
        JDIMENSION count = d.cinfo.output_height - first;
        if (count > kRowsPerRead) {
            count = kRowsPerRead;
        }
        for (JDIMENSION i = 0; i < count; ++i) {
            rows[i] = out + (first + i) * row_bytes;
        }
        if (jpeg_read_scanlines(&d.cinfo, rows, count) == 0 || d.error.damaged) {
            return Step::kFatal;
        }
    }
    // Every row is there; data that ends before its end-of-image marker
    // suspends here, which costs nothing of the image.
    (void)jpeg_finish_decompress(&d.cinfo);
    return Step::kOk;
}

void LogDecompressError() {
    if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
        LOG(ERROR) << "[100] decompress error";
    }
}

bool SideAccepted(JDIMENSION side) { return side >= 1 && side <= static_cast<JDIMENSION>(kJpegMaxSide); }

}  // namespace

int tjpeg_read_size(const unsigned char* data, int length, int& width, int& height) {
    if (data == nullptr || length < 1) {
        return -1;
    }
    Decompressor d;
    if (ReadHeader(d, data, static_cast<size_t>(length)) != Step::kOk) {
        return -1;
    }
    if (!SideAccepted(d.cinfo.output_width) || !SideAccepted(d.cinfo.output_height)) {
        return -1;
    }
    width = static_cast<int>(d.cinfo.output_width);
    height = static_cast<int>(d.cinfo.output_height);
    return 0;
}

int tjpeg2rgb_1(const unsigned char* data, int length, std::shared_ptr<unsigned char>& buffer, size_t capacity,
                int& width, int& height, int& size) {
    if (data == nullptr || length < 1) {
        LogDecompressError();
        return -1;
    }
    Decompressor d;
    if (ReadHeader(d, data, static_cast<size_t>(length)) != Step::kOk) {
        LogDecompressError();
        return -1;
    }
    const JDIMENSION out_width = d.cinfo.output_width;
    const JDIMENSION out_height = d.cinfo.output_height;
    if (out_width == 0 || out_height == 0) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
            LOG(ERROR) << "[100] decompress failed";
        }
        return -1;
    }
    if (!SideAccepted(out_width) || !SideAccepted(out_height)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
            LOG(ERROR) << "[100] decompress failed, image " << out_width << "x" << out_height << " is larger than "
                       << kJpegMaxSide << "x" << kJpegMaxSide;
        }
        return -1;
    }
    const size_t row_bytes = static_cast<size_t>(d.cinfo.output_components) * out_width;
    const size_t total = row_bytes * out_height;
    if (buffer && capacity < total) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
            LOG(ERROR) << "[100] decompress failed, image " << out_width << "x" << out_height << " needs " << total
                       << " bytes, the buffer holds " << capacity;
        }
        return -1;
    }
    if (!buffer) {
        buffer.reset(new unsigned char[total], std::default_delete<unsigned char[]>());
    }
    std::memset(buffer.get(), 0, total);
    if (DecodeRows(d, buffer.get(), row_bytes) != Step::kOk) {
        if (!d.scans.exceeded) {
            LogDecompressError();
        } else if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
            LOG(ERROR) << "[100] decompress failed, more than " << kJpegMaxScans << " scans";
        }
        return -1;
    }
    width = static_cast<int>(out_width);
    height = static_cast<int>(out_height);
    size = static_cast<int>(total);
    return 0;
}
