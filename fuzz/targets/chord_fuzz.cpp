// Chord texts: an accepted chord's canonical text reads back as the same chord.
#include "fuzz_check.hpp"
#include "hotkeys/chord.hpp"

using namespace vexo;
using namespace vexo::hotkeys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto chord = parse_chord(fuzz::as_text(data, size));
    if (!chord) return 0;
    auto text = key_names_of(*chord);
    auto again = parse_chord(text);
    fuzz::check(again.has_value(), "the canonical text is a chord");
    fuzz::check(chords_equal(*again, *chord), "the canonical text names the same chord");
    fuzz::check(key_names_of(*again) == text, "the canonical text is stable");
    (void)caps_text(*chord, HostOs::windows);
    return 0;
}
