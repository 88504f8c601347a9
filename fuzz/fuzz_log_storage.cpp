// The logging storage of the standalone fuzz build (the library keeps its own
// in its load-time statics).  Lines are formatted as always but written
// nowhere, so the fuzzer runs the logging code without flooding its output.
#include "api/common/logging.h"

INITIALIZE_EASYLOGGINGPP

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
