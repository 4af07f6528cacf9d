// URLs: the normalised text of an accepted URL reads back as the same place.
#include "base/url.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = parse_url(fuzz::as_text(data, size));
    if (!url) return 0;
    // The normalised text is parsed anew and compared part by part, then by its own normalised
    // text and origin. Normalising must be a fixed point: a second pass changes nothing.
    auto again = parse_url(url->normalized);
    fuzz::check(again.has_value(), "the normalised text is a URL");
    fuzz::check(again->scheme == url->scheme && again->host == url->host && again->port == url->port,
                "the normalised text names the same scheme, host and port");
    fuzz::check(again->path == url->path && again->query == url->query && again->fragment == url->fragment,
                "the normalised text has the same path, query and fragment");
    fuzz::check(again->normalized == url->normalized, "normalising is stable");
    fuzz::check(url_origin(*again) == url_origin(*url), "the origin stays");
    return 0;
}
