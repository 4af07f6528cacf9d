/*
 * Lowercases UTF-8 text: ASCII by arithmetic, other code points through tables that are
 * binary-searched and so must stay sorted by their first key. `to_lower` decodes each code point
 * with `decode_utf8`, copies invalid bytes as they were, and for a capital sigma looks at its
 * neighbours to choose the final or the medial small sigma.
 */
#include "base/unicode_case.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "base/unicode_case_table.hpp"

namespace vexo {
namespace {

using namespace unicode_case;

bool in_ranges(const CaseRange* ranges, std::size_t count, char32_t cp) {
    const CaseRange* end = ranges + count;
    // Finds the first range starting after `cp`; `cp` is inside only if the range just before it
    // reaches that far. With ranges 5–9 and 20–30, 7 lands in 5–9, while 12 fails because 5–9 ends
    // at 9.
    auto it = std::upper_bound(ranges, end, cp, [](char32_t c, const CaseRange& r) { return c < r.first; });
    return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(char32_t cp) { return in_ranges(cased_ranges, cased_ranges_count, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(case_ignorable_ranges, case_ignorable_ranges_count, cp); }

const LowerMulti* find_multi(char32_t cp) {
    const LowerMulti* end = lower_multi + lower_multi_count;
    auto it = std::lower_bound(lower_multi, end, cp, [](const LowerMulti& m, char32_t c) { return m.from < c; });
    return it != end && it->from == cp ? it : nullptr;
}

constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t small_sigma = 0x03C3;
constexpr char32_t final_sigma = 0x03C2;

// Final_Sigma: a cased letter (then case-ignorables) before the sigma, and no cased letter
// (after case-ignorables) following it.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t after) {
    bool cased_before = false;
    std::size_t pos = start;
    while (pos > 0) {
        std::size_t back = pos - 1;
        while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        std::size_t p = back;
        char32_t cp = decode_utf8(text, p);
        // The decode must end exactly at `pos`, or those bytes do not form one whole code point.
        if (p != pos) {  // an invalid byte: treat it as a boundary
            break;
        }
        pos = back;
        if (is_case_ignorable(cp)) continue;
        cased_before = is_cased(cp);
        break;
    }
    if (!cased_before) return false;
    pos = after;
    while (pos < text.size()) {
        char32_t cp = decode_utf8(text, pos);
        if (is_case_ignorable(cp)) continue;
        return !is_cased(cp);
    }
    // Reaching the end of the text with no cased letter after the sigma makes it final.
    return true;
}

}  // namespace

char32_t to_lower_simple(char32_t cp) {
    // 'A' plus 32 is 'a'.
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const LowerPair* end = lower_pairs + lower_pairs_count;
    auto it = std::lower_bound(lower_pairs, end, cp, [](const LowerPair& p, char32_t c) { return p.from < c; });
    return it != end && it->from == cp ? it->to : cp;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++pos;
            continue;
        }
        std::size_t start = pos;
        char32_t cp = decode_utf8(text, pos);
        // `decode_utf8` answers U+FFFD for invalid bytes and also for a U+FFFD genuinely encoded
        // as EF BF BD; only invalid bytes are copied raw.
        if (cp == 0xFFFD && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            // An invalid byte stays as it was, so the text's bytes are not altered beyond casing.
            out.append(text.substr(start, pos - start));
            continue;
        }
        if (cp == capital_sigma) {
            append_utf8(out, is_final_sigma(text, start, pos) ? final_sigma : small_sigma);
            continue;
        }
        // A multi-code-point mapping is tried before the single one.
        if (const LowerMulti* multi = find_multi(cp)) {
            for (unsigned i = 0; i < multi->length; ++i) append_utf8(out, multi->to[i]);
            continue;
        }
        append_utf8(out, to_lower_simple(cp));
    }
    return out;
}

}  // namespace vexo
