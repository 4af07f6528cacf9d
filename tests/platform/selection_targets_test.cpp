// Another program's list of clipboard targets, read as outside input.
#include <gtest/gtest.h>

#include "platform/selection_targets.hpp"

namespace vexo::platform {
namespace {

using Atoms = std::vector<std::optional<std::string>>;

// atoms are another program's list as given, with nullopt for an atom that has no name. targets
// are the names expected to be kept, in order, and invalid is how many names are expected to be
// rejected.
struct Case {
    const char* what;
    Atoms atoms;
    std::vector<std::string> targets;
    std::size_t invalid;
};

TEST(OwnerTargets, ReadsTheContentTargetsOnceAndCountsWhatNoOwnerCouldMean) {
    // One character over the name limit.
    const std::string long_name(kMaxTargetName + 1, 'a');
    // Meta targets and repeats are dropped without counting as invalid. Missing, empty,
    // control-character, non-UTF-8 and over-long names are dropped and counted. A name exactly at
    // the limit is kept.
    const std::vector<Case> cases{
        {"a plain list", {"TARGETS", "UTF8_STRING", "text/html", "image/png"}, {"UTF8_STRING", "text/html", "image/png"}, 0},
        {"meta targets are not content", {"TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "STRING"}, {"STRING"}, 0},
        {"a repeated target is asked for once", {"STRING", "text/plain", "STRING", "STRING"}, {"STRING", "text/plain"}, 0},
        {"Windows format names are targets like others", {"HTML Format", "CanIncludeInClipboardHistory"},
         {"HTML Format", "CanIncludeInClipboardHistory"}, 0},
        {"atoms without a name", {"UTF8_STRING", std::nullopt, std::nullopt}, {"UTF8_STRING"}, 2},
        {"an empty name", {"", "STRING"}, {"STRING"}, 1},
        {"a control character", {std::string("a\nb"), std::string("x\0y", 3)}, {}, 2},
        {"not UTF-8", {"\xff\xfe", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "caf\xc3\xa9"}, {"caf\xc3\xa9"}, 4},
        {"too long a name", {long_name, std::string(kMaxTargetName, 'b')}, {std::string(kMaxTargetName, 'b')}, 1},
        {"nothing listed", {}, {}, 0},
    };
    for (const auto& c : cases) {
        const auto read = read_owner_targets(c.atoms);
        EXPECT_EQ(read.targets, c.targets) << c.what;
        EXPECT_EQ(read.invalid, c.invalid) << c.what;
        // nonsense() is true exactly when at least one name was invalid.
        EXPECT_EQ(read.nonsense(), c.invalid > 0) << c.what;
    }
}

TEST(OwnerTargets, AListLongerThanAnyClipboardIsCutAtTheLimit) {
    Atoms atoms;
    // Builds fifty names beyond the limit, each of them valid.
    for (std::size_t i = 0; i < kMaxOwnerTargets + 50; ++i) atoms.push_back("t" + std::to_string(i));
    const auto read = read_owner_targets(atoms);
    // The first kMaxOwnerTargets names are kept in order, so the last one kept is t followed by
    // the limit minus one. Cutting the list does not count as nonsense.
    ASSERT_EQ(read.targets.size(), kMaxOwnerTargets);
    EXPECT_EQ(read.targets.back(), "t" + std::to_string(kMaxOwnerTargets - 1));
    EXPECT_FALSE(read.nonsense());
}

}  // namespace
}  // namespace vexo::platform
