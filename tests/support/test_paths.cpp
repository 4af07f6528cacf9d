/*
 * Answers the folders the build passes in as macros.
 */
#include "support/test_paths.hpp"

namespace vexo::testsupport {

std::filesystem::path build_dir() { return VEXO_BINARY_DIR; }
std::filesystem::path source_dir() { return VEXO_SOURCE_ROOT; }

}  // namespace vexo::testsupport
