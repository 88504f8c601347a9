/*
 * Turns the host's JSON text into the list of filter steps to run, in document order.
 * ParseFilterDocument walks the "filter_func" array, matches enabled entries against the name
 * table and has ReadStep fill one step for each through a Parameters reader. That reader remembers
 * its first failure, so ReadStep reads all its values in a row and asks once at the end. Unknown,
 * disabled or malformed entries are skipped, but one bad parameter in an enabled, known filter
 * discards the whole list.
 */
#include "dataprocess/src/filter_document.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "dataprocess/include/zq_data_process.h"

namespace zqdp {

namespace {

using Json = nlohmann::json;

struct NameKind {
    const char* name;
    FilterKind kind;
};

// Names must match exactly, including case. A kind added here also needs its case in ReadStep, or
// its step keeps only default values.
constexpr NameKind kFilters[] = {
    {"median", FilterKind::kMedian},         {"floodfill", FilterKind::kFloodFill},
    {"rmFlyPix", FilterKind::kFlyingPixels}, {"bilateral", FilterKind::kBilateral},
    {"kalman", FilterKind::kKalman},         {"overexposurefilter", FilterKind::kOverexposure},
    {"L1Smooth", FilterKind::kL1Smooth},
};

// Reads the parameters of one entry, each with its default and range.
class Parameters {
public:
    // With "func_param" absent or null, params_ stays null and every parameter takes its default.
    // Otherwise it points into the parsed document, which must outlive this object.
    Parameters(const Json& entry, const std::string& filter, std::string* error) : filter_(filter), error_(error) {
        auto found = entry.find("func_param");
        if (found != entry.end() && found->is_object()) {
            params_ = &*found;
        } else if (found != entry.end() && !found->is_null()) {
            Fail("\"func_param\" is not an object");
        }
    }

    double Number(const char* name, double fallback, double low, double high) {
        if (params_ == nullptr || failed_) {
            return fallback;
        }
        auto found = params_->find(name);
        if (found == params_->end()) {
            return fallback;
        }
        if (!found->is_number()) {
            Fail(std::string("\"") + name + "\" is not a number");
            return fallback;
        }
        const double value = found->get<double>();
        // Both bounds are inclusive. NaN compares false with either of them, so it needs the
        // separate finite test.
        if (!std::isfinite(value) || value < low || value > high) {
            Fail(std::string("\"") + name + "\" is out of range");
            return fallback;
        }
        return value;
    }

    // Goes through Number, so 2.0 is accepted as 2 while 2.5 differs from its floor and fails. The
    // int bounds keep the final cast in range.
    int Whole(const char* name, int fallback, int low, int high) {
        const double value = Number(name, fallback, low, high);
        if (!failed_ && value != std::floor(value)) {
            Fail(std::string("\"") + name + "\" is not a whole number");
            return fallback;
        }
        return static_cast<int>(value);
    }

    bool Failed() const { return failed_; }

private:
    void Fail(const std::string& what) {
        // Only the first failure is reported; later ones leave its message in place.
        if (!failed_) {
            *error_ = "filter \"" + filter_ + "\": " + what;
        }
        failed_ = true;
    }

    const Json* params_ = nullptr;
    std::string filter_;
    std::string* error_;
    bool failed_ = false;
};

bool ReadStep(const Json& entry, FilterKind kind, const std::string& name, FilterStep* step, std::string* error) {
    Parameters p(entry, name, error);
    step->kind = kind;
    switch (kind) {
        case FilterKind::kMedian:
            // Radii 0 to 2 are a plain copy or OpenCV's median in MedianOfValid; 3 and 4 take its
            // slower wide path.
            step->radius = p.Whole("r", 2, 0, 4);
            break;
        case FilterKind::kFloodFill:
            // With the defaults, neighbours at depth 1000 belong together up to 0.02 * 1000 + 10 =
            // 30 apart. A threshold of 0 or 1 removes nothing.
            step->relative = p.Number("distance_k", 0.02, 0.0, 1.0);
            step->absolute = p.Number("distance_b", 10.0, 0.0, 65535.0);
            step->min_region = p.Whole("threshold", 20, 0, 1 << 24);
            break;
        case FilterKind::kFlyingPixels:
            // Here the first parameter is the absolute part and the second the relative one, the
            // reverse of "floodfill".
            step->absolute = p.Number("k0", 20.0, 0.0, 65535.0);
            step->relative = p.Number("k1", 0.04, 0.0, 10.0);
            step->radius = p.Whole("r", 2, 0, 16);
            break;
        case FilterKind::kBilateral:
            step->sigma_space = p.Number("sigma_a", 1.0, 0.0, 10.0);
            step->sigma_range = p.Number("sigma_d", 1.0, 0.0, 50.0);
            break;
        case FilterKind::kKalman:
            // A fraction of the estimate: at 0.01, an estimate of 1000 restarts when the
            // measurement is more than 10 away.
            step->reset = p.Number("rest_diff", 0.01, 0.0, 1.0);
            break;
        case FilterKind::kOverexposure:
            step->radius = p.Whole("overexposure_r", 10, 0, 64);
            step->saturation = p.Whole("overexposure_thr", 1800, 1, 65535);
            break;
        // Takes no parameters, yet a "func_param" of the wrong type still fails, because the
        // reader's constructor checks it.
        case FilterKind::kL1Smooth:
            break;
    }
    return !p.Failed();
}

}  // namespace

int ParseFilterDocument(const char* text, std::vector<FilterStep>* steps, std::string* error) {
    // Cleared before any check, so no error return leaves steps from an earlier document.
    steps->clear();
    if (text == nullptr) {
        *error = "no filter document";
        return ZQ_DP_E_ARGUMENT;
    }
    // The false turns parse exceptions off; a syntax error gives a discarded value instead.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        *error = "the filter document is not JSON";
        return ZQ_DP_E_ARGUMENT;
    }
    // Valid JSON of another type, such as a bare number, means no filters and is not an error.
    if (!document.is_object()) {
        return ZQ_DP_OK;
    }
    auto list = document.find("filter_func");
    if (list == document.end() || !list->is_array()) {
        return ZQ_DP_OK;  // no function list: nothing to do
    }
    for (const Json& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        auto name = entry.find("func_name");
        auto enabled = entry.find("is_enable");
        if (name == entry.end() || !name->is_string() || enabled == entry.end() || !enabled->is_boolean() ||
            !enabled->get<bool>()) {
            continue;
        }
        const std::string& filter = name->get_ref<const std::string&>();
        for (const NameKind& known : kFilters) {
            if (filter == known.name) {
                FilterStep step;
                if (!ReadStep(entry, known.kind, filter, &step, error)) {
                    steps->clear();
                    return ZQ_DP_E_ARGUMENT;
                }
                // A filter listed twice is added twice, each time with its own parameters.
                steps->push_back(step);
                break;
            }
        }
    }
    return ZQ_DP_OK;
}

}  // namespace zqdp
