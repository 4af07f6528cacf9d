#pragma once
// The self-test as a task, and the upload's part of its verdict (both need the async runtime,
// which the start-up code that only runs the self-test does not).
#include <cstdint>
#include <string>

#include "app/self_test.hpp"
#include "base/runtime.hpp"
#include "dictation/live_session.hpp"
#include "dictation/upload.hpp"

namespace vexo {

// Against the program's API origin.
Task<Json> run_self_test(std::string clip_path, std::string app);
// Against the given origin (tests point it at a stand-in service of their own), its live sessions
// made over `live` (the program's own ports when left empty).
Task<Json> run_self_test_at(std::string api, std::string clip_path, std::string app, LivePorts live = {});

Json upload_verdict(const UploadOutcome& outcome, std::uint64_t ms);

}  // namespace vexo
