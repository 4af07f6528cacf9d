#pragma once
// Where the tests find the build's programs and the sources' files. Kept in one translation
// unit, so no other test object depends on where the checkout lies (and the compiler cache
// serves them to any clone).
#include <filesystem>

namespace vexo::testsupport {

// The build folder (its programs: vexo-dictation, tools/...; screenshots go under it).
std::filesystem::path build_dir();
// The checkout's top folder.
std::filesystem::path source_dir();

}  // namespace vexo::testsupport
