// What a second-family camera says of itself at open, as pure functions: its
// version text (firmware "#" algorithm) and the value that decides whether
// the host sets its clock, and its two capability documents, which fill the
// interface's int and float capability maps and its support map.
//
// Support codes, as the camera gives them: 0 not supported, 1 readable and
// settable, 2 readable only, 3 settable only.  Nothing here throws, sends or
// locks; a document error is logged and ends only the parse concerned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "include/zq_camera_api.h"

namespace FQAPI {

// The map types InterfaceBase keeps.
using TovrikIntMap = std::map<int32_t, ZqIntValueInfo>;
using TovrikFloatMap = std::map<int32_t, ZqFloatValueInfo>;
using TovrikSupportMap = std::map<int32_t, int32_t>;

constexpr int kTovrikSupportNone = 0;
constexpr int kTovrikSupportReadOnly = 2;
constexpr int kTovrikSupportSetOnly = 3;

// Each capability document comes as exactly this many bytes.
constexpr std::size_t kTovrikDocumentSize = 3072;
// Cameras whose version value is below this keep no clock of their own: the
// open sets it.
constexpr int32_t kTovrikOwnClockVersion = 119;

// The received bytes up to the first zero byte (all of them when none).
std::string TovrikReceivedText(const char* data, std::size_t size);

// The version reply: the text before the first "#" is the firmware version,
// the text after it (possibly empty) the algorithm version; without "#" the
// whole text is the firmware version and there is no algorithm version.
struct TovrikVersion {
    std::string firmware;
    std::optional<std::string> algorithm;
};
TovrikVersion SplitTovrikVersion(const std::string& text);

// The firmware version as one number: major * 100 + minor * 10 + third, each
// the decimal prefix of its part ("1.1.8_230510" gives 118, "1.0.12" 112,
// "118" 118, "" 0).  Every number saturates, and so does the sum, at the
// int range.
int32_t TovrikVersionValue(const std::string& firmware);

// The parameter-capability document into the int and float maps, then the
// default entries (also for an empty document and after a document error).
// Entries are inserted or overwritten whole; entries the document does not
// name stay.
void ParseTovrikParamCapabilities(const std::string& device_name, const std::string& document, TovrikIntMap& ints,
                                  TovrikFloatMap& floats);
// The default entries alone (channel counts, data types, filter mode, the
// maximum depth from the minimum depth).
void ApplyTovrikParamDefaults(TovrikIntMap& ints);

// The function-capability document into the support map; afterwards (also
// for an empty document and after an error) the connection state 3001 is
// readable only.
void ParseTovrikFuncCapabilities(const std::string& device_name, const std::string& document,
                                 TovrikSupportMap& support);

}  // namespace FQAPI
