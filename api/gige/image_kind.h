// The kinds of image a GigE camera streams, and their numbers in one place:
// the wire's image type (of a leader, a frame store, a per-part record) and
// the index of a per-kind array (ByImageKind).  Code names a kind and
// converts at the wire; it never counts kinds by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace FQAPI {

// In the order of the stream-enable flags (colour first), the order a
// ByImageKind lays its items out in.
enum class ImageKind : uint8_t {
    kColour,
    kDepth,
    kAmplitude,
    kRaw,
    kAlgorithm,  // the camera's algorithm output
    kDtof,
};

constexpr size_t kImageKindCount = 6;
constexpr std::array<ImageKind, kImageKindCount> kImageKinds = {ImageKind::kColour,    ImageKind::kDepth,
                                                                ImageKind::kAmplitude, ImageKind::kRaw,
                                                                ImageKind::kAlgorithm, ImageKind::kDtof};

// The image type the wire and the frame stores number the kind by.
constexpr int WireImageType(ImageKind kind) {
    switch (kind) {
        case ImageKind::kDepth:
            return 1;
        case ImageKind::kAmplitude:
            return 2;
        case ImageKind::kRaw:
            return 3;
        case ImageKind::kColour:
            return 4;
        case ImageKind::kAlgorithm:
            return 5;
        case ImageKind::kDtof:
            return 7;
    }
    return 0;
}

// The kind of a wire image type; none for 0 (not known), 6 and any other.
constexpr std::optional<ImageKind> ImageKindOfWire(int image_type) {
    for (const ImageKind kind : kImageKinds) {
        if (WireImageType(kind) == image_type) {
            return kind;
        }
    }
    return std::nullopt;
}

// One T per kind, indexed by the kind.
template <typename T>
class ByImageKind {
public:
    T& operator[](ImageKind kind) { return items_[static_cast<size_t>(kind)]; }
    const T& operator[](ImageKind kind) const { return items_[static_cast<size_t>(kind)]; }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    // Item by item, in the kinds' order.
    friend bool operator==(const ByImageKind& a, const std::array<T, kImageKindCount>& b) { return a.items_ == b; }

private:
    std::array<T, kImageKindCount> items_{};
};

}  // namespace FQAPI
