/*
 * Copies the file's stream buffer into a string, in binary mode so bytes stay unchanged.
 */
#include "tests/support/read_file.h"

#include <fstream>
#include <sstream>

namespace zqtest {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace zqtest
