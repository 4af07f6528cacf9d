#pragma once
// The lower-casing data, generated at build time from the Unicode Character Database
// (tools/unicase). Each array is sorted by code point.
#include <cstddef>

namespace vexo::unicode_case {

struct LowerPair {
    char32_t from, to;
};
struct LowerMulti {
    char32_t from;
    unsigned char length;
    char32_t to[3];
};
struct CaseRange {
    char32_t first, last;
};

extern const LowerPair lower_pairs[];
extern const std::size_t lower_pairs_count;
extern const LowerMulti lower_multi[];
extern const std::size_t lower_multi_count;
extern const CaseRange cased_ranges[];
extern const std::size_t cased_ranges_count;
extern const CaseRange case_ignorable_ranges[];
extern const std::size_t case_ignorable_ranges_count;

}  // namespace vexo::unicode_case
