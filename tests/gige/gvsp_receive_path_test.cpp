// ZQ_GVSP_RECEIVE's texts and the paths they name.
#include <gtest/gtest.h>

#include "api/gige/gvsp_receive_path.h"

namespace {

using FQAPI::GvspReceivePath;

TEST(GvspReceivePath, EachTextNamesItsPathAndAnyOtherIsAuto) {
    const struct {
        const char* text;
        GvspReceivePath path;
        // Tells a real "auto" from a text that merely falls back to kAuto, such as "Ring" or null.
        bool known;
    } cases[] = {
        {"auto", GvspReceivePath::kAuto, true},     {"ring", GvspReceivePath::kRing, true},
        {"socket", GvspReceivePath::kSocket, true}, {nullptr, GvspReceivePath::kAuto, false},
        {"", GvspReceivePath::kAuto, false},        {"Ring", GvspReceivePath::kAuto, false},
        {"sockets", GvspReceivePath::kAuto, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a parser that leaves the flag unwritten
        // fails below.
        bool known = !c.known;
        EXPECT_EQ(FQAPI::ParseGvspReceivePath(c.text, &known), c.path) << (c.text ? c.text : "null");
        EXPECT_EQ(known, c.known) << (c.text ? c.text : "null");
        // Only known texts survive the round trip: "sockets" gives kAuto, whose name is "auto".
        if (c.known) {
            EXPECT_STREQ(FQAPI::GvspReceivePathName(c.path), c.text);
        }
    }
}

}  // namespace
