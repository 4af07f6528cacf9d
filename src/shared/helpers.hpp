#pragma once
// Helpers every part of the program calls: the two fixed origins of the maker's services, the
// local app folder, atomic file writes, the wall clock, JSON file reads and opening a web
// address in the system browser.
#include <string>
#include <string_view>

#include "base/clock.hpp"          // now_ms
#include "base/files.hpp"          // write_atomic, read_json_file
#include "base/result.hpp"
#include "platform/system.hpp"
#include "shared/process_values.hpp"  // app_folder

namespace vexo {

// "https://" and a host: no port, no path, no trailing slash. Fixed at build time; made on first
// use and never changed afterwards.
std::string api_origin();
std::string site_origin();

// Test-only: the origins to use instead of the built-in ones. Works only before the first read
// of either origin (answers false afterwards and changes nothing).
bool set_origins_for_tests(std::string api, std::string site);

// Opens an http or https address in the system browser; the error text says why it did not.
Result<void> open_in_browser(platform::System& system, std::string_view url);

}  // namespace vexo
