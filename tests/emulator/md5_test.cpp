/*
 * Checks MD5 in two steps that build on each other: the one-shot Md5Hex is held to published
 * digests, then the incremental Md5 object is held to Md5Hex over the same bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/md5.h"

namespace {

TEST(Md5, Rfc1321Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& vector : vectors) {
        EXPECT_EQ(zqemu::Md5Hex(vector.first), vector.second) << '"' << vector.first << '"';
    }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    std::string whole = zqemu::Md5Hex(data.data(), data.size());
    // MD5 works on 64-byte blocks, so these sizes fill a block exactly, just miss it, overrun it
    // or span many at once.
    for (size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 4096u}) {
        zqemu::Md5 digest;
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece is usually shorter: pieces of 4096 end with 1696 bytes.
            digest.Update(data.data() + at, std::min(piece, data.size() - at));
        }
        EXPECT_EQ(digest.HexDigest(), whole) << "pieces of " << piece;
    }
}

}  // namespace
