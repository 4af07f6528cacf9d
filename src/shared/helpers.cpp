#include "shared/helpers.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/url.hpp"
#include "platform/system.hpp"
#include "shared/built_origins.hpp"

namespace vexo {
namespace {

struct Origins {
    std::string api;
    std::string site;
};

std::mutex g_seed_lock;
bool g_origins_made = false;
std::optional<Origins> g_seed;

const Origins& origins() {
    // Made once by the first caller; later readers take no lock. Never destroyed: the runtimes'
    // threads read it until the process ends, after static destructors have run.
    static const Origins* made = [] {
        std::lock_guard guard(g_seed_lock);
        g_origins_made = true;
        if (g_seed) return new Origins(*g_seed);
        return new Origins{built_api_origin(), built_site_origin()};
    }();
    return *made;
}

}  // namespace

std::string api_origin() { return origins().api; }
std::string site_origin() { return origins().site; }

bool set_origins_for_tests(std::string api, std::string site) {
    std::lock_guard guard(g_seed_lock);
    if (g_origins_made) return false;
    g_seed = Origins{std::move(api), std::move(site)};
    return true;
}

Result<void> open_in_browser(platform::System& system, std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("not a URL: " + parsed.error());
    // Only web pages: a link of another scheme could start any registered handler.
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail("refusing to open a `" + parsed->scheme + ":` link");
    auto code = system.shell_open(parsed->normalized);
    if (code <= 32) return fail("the system browser did not open it (code " + std::to_string(code) + ")");
    return {};
}

}  // namespace vexo
