/*
 * Reads another program's answer to TARGETS as outside input. Each atom's name is checked to be a
 * short, well-formed UTF-8 string without control characters. Meta targets are skipped, and the
 * remaining names are kept once each, in listed order, up to a cap. Atoms with no name or a
 * malformed one are counted, so the caller can tell that the owner answered nonsense.
 */
#include "platform/selection_targets.hpp"

#include <algorithm>
#include <set>

namespace vexo::platform {
namespace {

// Well-formed UTF-8 without control characters: the shape of every real target's name.
bool usable_name(std::string_view name) {
    // Lengths are in bytes, so a name of kMaxTargetName multi-byte characters can still be
    // refused.
    if (name.empty() || name.size() > kMaxTargetName) return false;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            // ASCII control characters and DEL are refused, so a name holds no line breaks or
            // escapes.
            if (lead < 0x20 || lead == 0x7f) return false;
            ++i;
            continue;
        }
        std::size_t extra;
        char32_t cp;
        // Lead bytes 0xc0 and 0xc1 fall outside every range, since they could only start overlong
        // two-byte forms. Lead bytes from 0xf5 upward would go past U+10FFFF.
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
            cp = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            cp = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // The lead byte and its `extra` continuations need `extra + 1` bytes from i. For example,
        // 2 bytes left with extra 2 means the sequence is cut short.
        if (name.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(name[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        // This refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800. UTF-16
        // surrogate halves are refused too.
        const char32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool selection_meta_target(std::string_view name) {
    for (std::string_view meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY",
                                  "INSERT_SELECTION", "CLIPBOARD_MANAGER"})
        if (name == meta) return true;
    return false;
}

OwnerTargets read_owner_targets(std::span<const std::optional<std::string>> atoms) {
    OwnerTargets out;
    std::set<std::string_view> seen;
    for (const auto& atom : atoms) {
        // Bad atoms are still counted after the cap is reached, so nonsense late in a long list is
        // still noticed.
        if (!atom || !usable_name(*atom)) {
            ++out.invalid;
            continue;
        }
        // Meta targets and targets past the cap are dropped without counting as invalid. Checking
        // the cap first keeps at most kMaxOwnerTargets.
        if (selection_meta_target(*atom) || out.targets.size() >= kMaxOwnerTargets) continue;
        if (seen.insert(*atom).second) out.targets.push_back(*atom);
    }
    return out;
}

}  // namespace vexo::platform
