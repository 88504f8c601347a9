// The load-time statics of the standalone fuzz build (the library keeps its
// own in zq_globals.cpp): the logging storage, whose lines are formatted as
// always but written nowhere, so the fuzzers run the logging code without
// flooding their output; and no processing library.
#include <memory>

#include "api/common/lib_manager.h"
#include "api/common/logging.h"

INITIALIZE_EASYLOGGINGPP

namespace FQAPI {
std::shared_ptr<LibManager> g_libManager;
}  // namespace FQAPI

namespace {

struct QuietLog {
    QuietLog() {
        el::Configurations quiet;
        quiet.setToDefault();
        quiet.setGlobally(el::ConfigurationType::ToFile, "false");
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
    }
};
QuietLog g_quietLog;

}  // namespace
