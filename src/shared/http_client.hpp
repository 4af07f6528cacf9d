#pragma once
// The one HTTP client of the process, made on first use, with the program's User-Agent. Every
// request sets its own timeout (the client has none of its own).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace vexo {

inline constexpr std::string_view http_user_agent = "Vorlo/1.0.5 (Windows)";

namespace timeouts {
using std::chrono::seconds;
inline constexpr seconds clip_upload{90};
inline constexpr seconds code_exchange{20};
inline constexpr seconds token_refresh{20};
inline constexpr seconds assist_config{20};
inline constexpr seconds analytics{20};
inline constexpr seconds plan_links{15};
inline constexpr seconds account{10};
inline constexpr seconds word_settings{10};
inline constexpr seconds saved_settings{10};
inline constexpr seconds health_probe{5};
inline constexpr seconds web_handoff{3};
}  // namespace timeouts

// The initialiser: a client with the User-Agent; when that cannot be built, a plain one.
Result<std::shared_ptr<HttpClient>> build_http_client();
// The shared client (built once, under a once-only initialisation); null only when even the
// plain client could not be built.
std::shared_ptr<HttpClient> http_client();

// The origin with every trailing "/" removed, then the path.
std::string api_url(std::string_view origin, std::string_view path);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(unsigned status);

}  // namespace vexo
