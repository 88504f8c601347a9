// libFuzzer entry for the stream assembly: each input is a device setting
// and a sequence of datagrams for one or two stream sockets of one device.
//
//   byte 0: bit 0 per-part delivery, bit 1 device type 4002, bits 2-3 the
//           colour encoding, bits 4-6 the usable datagram size (one of
//           kUsable), bit 7 a second stream socket
//   then records, each a tag byte t:
//     0xFF                 a receive time-out
//     t & 3 == 0           a datagram as it stands: 2 length bytes, then its bytes
//     t & 3 == 1           a leader:  block byte, body length byte, body
//     t & 3 == 2           a payload: block byte, packet id byte, 2 length bytes, body
//     t & 3 == 3           a trailer: block byte, packet id byte, end payload type (2 bytes)
//   bit 2 picks the extended-id header, bit 3 the second socket, bit 4 the
//   resend status, bit 5 a read as the socket path's placement makes it (the
//   body written first where the assembly predicts the next payload packet,
//   then taken there, or else handed on whole).  A record cut short by the input's end is sent as far as
//   it goes.
//
// Every delivered part is read at its first and last byte, so the sanitizers
// see a record that announces more than its buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/gige/gvsp_assembly.h"

namespace {

constexpr int kUsable[] = {1472, 8972, 9000, 576, 100, 36, 20, -28};

void Touch(int, FQAPI::frame_in_data_info* info, void* owner) {
    if (info->data == nullptr) {
        return;
    }
    const bool image = info->payload_type == 1 || info->payload_type == 0x4001;
    const size_t n = info->img_type == 4
                         ? info->data_size
                         : static_cast<size_t>(info->width) * static_cast<size_t>(info->height) * (image ? 2 : 1);
    if (n > 0) {
        *static_cast<volatile unsigned*>(owner) += info->data[0] + info->data[n - 1];
    }
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to n bytes.
    void Take(size_t n, std::vector<uint8_t>& out) {
        const size_t k = n < size_ - at_ ? n : size_ - at_;
        out.insert(out.end(), data_ + at_, data_ + at_ + k);
        at_ += k;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void PutHeader(std::vector<uint8_t>& d, bool extended, bool resend, uint8_t format, uint8_t block, uint8_t id) {
    d.assign(extended ? 20 : 8, 0);
    if (resend) {
        d[0] = 0x01;
    }
    if (extended) {
        d[4] = static_cast<uint8_t>(0x80 | format);
        d[15] = block;
        d[19] = id;
    } else {
        d[3] = block;
        d[4] = format;
        d[7] = id;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Input in(data, size);
    const uint8_t settings = in.Byte();
    unsigned sink = 0;
    FQAPI::GvspStreamShared shared;
    shared.real_data_size.store(kUsable[(settings >> 4) & 7]);
    shared.device_type = (settings & 2) != 0 ? 4002 : 1001;
    shared.rgb_enc_type.store((settings >> 2) & 3);
    shared.idle_multiplier = 1;
    shared.stream_confirmed.store(true);
    if ((settings & 1) != 0) {
        shared.callback_owner.store(&sink);
        shared.callback.store(&Touch);
        shared.frame_push.store(true);
    }
    FQAPI::GvspAssembly first(shared);
    FQAPI::GvspAssembly second(shared);
    std::vector<uint8_t> datagram;
    datagram.reserve(9200);
    while (!in.Done()) {
        const uint8_t tag = in.Byte();
        FQAPI::GvspAssembly& to = (settings & 0x80) != 0 && (tag & 8) != 0 ? second : first;
        if (tag == 0xFF) {
            to.deal_gvsp_data(nullptr, 0);
            continue;
        }
        const bool extended = (tag & 4) != 0;
        const bool resend = (tag & 0x10) != 0;
        switch (tag & 3) {
            case 0: {
                const size_t length = ((size_t{in.Byte()} << 8) | in.Byte()) % 9100;
                datagram.clear();
                in.Take(length, datagram);
                break;
            }
            case 1: {
                const uint8_t block = in.Byte();
                const size_t length = in.Byte();
                PutHeader(datagram, extended, resend, 1, block, 0);
                in.Take(length, datagram);
                break;
            }
            case 2: {
                const uint8_t block = in.Byte();
                const uint8_t id = in.Byte();
                const size_t length = ((size_t{in.Byte()} << 8) | in.Byte()) % 9000;
                PutHeader(datagram, extended, resend, 3, block, id);
                // The body is the input's bytes; a shorter input repeats them.
                const size_t start = datagram.size();
                in.Take(length, datagram);
                while (datagram.size() - start < length && datagram.size() > start) {
                    datagram.push_back(datagram[start + (datagram.size() - start) % 7]);
                }
                break;
            }
            default: {
                const uint8_t block = in.Byte();
                const uint8_t id = in.Byte();
                PutHeader(datagram, extended, resend, 2, block, id);
                datagram.resize(datagram.size() + 8, 0);
                datagram[datagram.size() - 6] = in.Byte();
                datagram[datagram.size() - 5] = in.Byte();
                break;
            }
        }
        // Each datagram in a heap block of exactly its bytes.
        std::vector<uint8_t> exact(datagram.begin(), datagram.end());
        FQAPI::GvspAssembly::PayloadPlace place;
        if ((tag & 0x20) != 0 && to.PredictPayloads(&place, 1) == 1) {
            const size_t head = exact.size() < place.head ? exact.size() : place.head;
            const size_t rest = exact.size() - head;
            std::vector<uint8_t> header(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(head));
            const size_t placed = rest < place.room ? rest : place.room;
            if (placed > 0) {
                std::memcpy(place.at, exact.data() + head, placed);
            }
            if (to.TakePlacedPayload(0, header.data(), static_cast<int>(exact.size()))) {
                continue;
            }
        }
        to.deal_gvsp_data(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
    }
    // What the synchronised fetch would take: every published frame, read whole.
    for (const int type : {1, 2, 3, 4, 5, 7}) {
        FQAPI::TImgData* store = shared.stores.Get(type);
        if (store == nullptr || !store->TakeReady()) {
            continue;
        }
        FQAPI::Data frame;
        if (store->take_latest_img(frame) && frame.buf_size > 0) {
            sink += frame.data[0] + frame.data[frame.buf_size - 1];
        }
    }
    while (auto colour = shared.encoded.Pop()) {
        if (colour->size > 0) {
            sink += colour->data[colour->size - 1];
        }
    }
    return static_cast<int>(sink & 0);
}
