// What the processing tests share: the processing library a test puts in
// place (the recording stand-in, the real library, or none), the camera
// settings and function document that give steps to the host.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/common/lib_manager.h"
#include "api/gige/interface_gige.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/camera_features.h"

namespace gigetest {

// The processing library the interface finds, for one test: the recording
// stand-in, the real library, or none.
class ProcessingLibrary {
public:
    explicit ProcessingLibrary(const char* path) : saved_(FQAPI::g_libManager) {
        FQAPI::g_libManager = std::make_shared<FQAPI::LibManager>(path == nullptr ? "/nonexistent/none.so" : path);
        if (path != nullptr) {
            handle_ = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        }
    }
    ~ProcessingLibrary() {
        FQAPI::g_libManager = saved_;
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    template <typename Fn>
    Fn* Find(const char* name) {
        return reinterpret_cast<Fn*>(dlsym(handle_, name));
    }

private:
    std::shared_ptr<FQAPI::LibManager> saved_;
    void* handle_ = nullptr;
};

class Recorder : public ProcessingLibrary {
public:
    explicit Recorder(const char* path = ZQ_TEST_RECORDER_PATH) : ProcessingLibrary(path) {
        Find<void()>("ZqRecorderReset")();
    }
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::istringstream text(Find<const char*()>("ZqRecorderCalls")());
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The calls whose line begins with `name`.
    std::vector<std::string> CallsOf(const std::string& name) {
        std::vector<std::string> lines;
        for (const std::string& line : Calls()) {
            if (line.compare(0, name.size(), name) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    void Clear() { Find<void()>("ZqRecorderClear")(); }
    void Script(const char* name, int result) { Find<void(const char*, int)>("ZqRecorderScript")(name, result); }
    void Size(int image, int width, int height) { Find<void(int, int, int)>("ZqRecorderSize")(image, width, height); }
    // The shape of the image GetDstImage answers (0 depth, 1 amplitude, 2 colour).
    void ResultShape(int image, int rows, int cols, int type, int channels, bool null_data = false) {
        Find<void(int, int, int, int, int, int)>("ZqRecorderResultShape")(image, rows, cols, type, channels,
                                                                          null_data ? 1 : 0);
    }
    // GetDstImage's results from now on: every byte `first` + the image's index.
    void ResultFill(int first) { Find<void(int)>("ZqRecorderResultFill")(first); }
    void SpeckleSize(int rows, int cols) { Find<void(int, int)>("ZqRecorderSpeckleSize")(rows, cols); }
};

inline void SetFeature(ProfileCamera& camera, int id, uint32_t value) { zqtest::SetFeature(camera.Model(), id, value); }

// A function-capability document that gives the listed steps to the host.
inline std::string FuncDocument(const std::vector<std::pair<const char*, int>>& entries) {
    std::string text = R"({"capability_list": [{"enable_3d_depth": 1}, {"enable_3d_amp": 1}, {"enable_2d_stream": 1})";
    for (const auto& entry : entries) {
        text += ", {\"" + std::string(entry.first) + "\": " + std::to_string(entry.second) + "}";
    }
    return text + "]}";
}

}  // namespace gigetest
