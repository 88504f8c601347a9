// JSON helpers: the camera's filter document and the key lookup used for
// small command and calibration texts.  None of them throws: the JSON
// library's exceptions, and the refusal of a document nested deeper than
// kMaxJsonDepth (json_util.h), are caught, logged at Error level and turned
// into the failure result.
#pragma once

#include <string>

#include "include/zq_camera_api.h"

namespace FQAPI {

// Tidies the filter list "filter_func" of `json_text` (drops "det_area",
// "rm_area" and the hidden filters); with `complete` the user filters are
// added or completed with their default parameters and a missing
// "motion_blur_tolerance" becomes 1000.  With `rest`, `rest_text` receives
// the same document with an empty filter list.  Any key but "filter_func"
// only checks that the text parses.  0, or ZQ_E_FILE_INVALID.
ZQ_STATE OperateFilterStringValue(std::string& json_text, std::string& key, std::string& rest_text, bool rest,
                                  bool complete);

// Reads one setting: "filter_level" lives in "filter_simple", the three
// levels in "filter_module", any other key at the top.  Instances: int, float.
template <typename T>
ZQ_STATE GetFilterJsonValue(std::string& json_text, std::string& key, T& value);

// Writes one setting (placed as for GetFilterJsonValue).  `add` off: the
// setting's section (or the top-level member) must exist.  `add` on: only a
// missing setting is written.  The text comes back compact, members sorted.
// Instances: int, float.
template <typename T>
ZQ_STATE SetFilterJsonValue(std::string& json_text, std::string& key, T& value, bool add);

// True when the whole text is one JSON object with a top-level member `key`;
// unless `only_check`, the member's value is converted and stored in *value
// (untouched on false).  Instances: bool, double, int64_t.
template <typename T>
bool findJsonValueByKey(const std::string& json_text, const std::string& key, T* value, bool only_check);

}  // namespace FQAPI
