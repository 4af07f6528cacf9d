// Messages of the speech service, one per line, applied to the live words in turn; the same
// messages written again as compact JSON leave the same words.
#include "dictation/live_protocol.hpp"
#include "dictation/live_text.hpp"
#include "fuzz_check.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    LiveWords read, reread;
    while (!input.empty()) {
        auto nl = input.find('\n');
        std::string_view message = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        auto effect = apply_server_message(message, read, "S");
        (void)compose_live_text(read);
        auto again = fuzz::json_again(message);
        if (!again) {
            fuzz::check(effect.kind == MessageEffect::Kind::Ignored, "a message that is not JSON is ignored");
            continue;
        }
        auto effect_again = apply_server_message(*again, reread, "S");
        fuzz::check(effect_again.kind == effect.kind, "a message written again has the same kind");
        fuzz::check(effect_again.outcome == effect.outcome, "a message written again has the same outcome");
        fuzz::check(reread == read, "a message written again leaves the same words");
    }
    return 0;
}
