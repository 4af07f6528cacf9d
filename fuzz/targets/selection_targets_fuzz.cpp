// Another program's list of clipboard targets of any content (names split at 0 bytes; a name of
// one 0xFF byte stands for an atom without a name): every target kept is a usable name, kept once,
// never a meta target, in the order listed; every entry left out is counted or is a meta target or
// a repeat.
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/selection_targets.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    std::vector<std::optional<std::string>> atoms;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        const auto name = text.substr(start, end - start);
        atoms.push_back(name == "\xff" ? std::nullopt : std::optional<std::string>(name));
        start = end + 1;
    }
    const auto read = platform::read_owner_targets(atoms);
    std::set<std::string> seen;
    for (const auto& target : read.targets) {
        fuzz::check(!target.empty() && target.size() <= platform::kMaxTargetName, "a kept name has a usable length");
        for (unsigned char c : target) fuzz::check(c >= 0x20 && c != 0x7f, "a kept name has no control character");
        fuzz::check(!platform::selection_meta_target(target), "a kept name is content");
        fuzz::check(seen.insert(target).second, "each name is kept once");
    }
    fuzz::check(read.targets.size() <= platform::kMaxOwnerTargets, "the list is bounded");
    fuzz::check(read.invalid + read.targets.size() <= atoms.size(), "nothing is made up");
    std::size_t none = 0;
    for (const auto& atom : atoms) none += !atom;
    fuzz::check(read.invalid >= none, "every atom without a name is counted");
    // Kept in the order listed.
    std::size_t at = 0;
    for (const auto& atom : atoms)
        if (at < read.targets.size() && atom && *atom == read.targets[at]) ++at;
    fuzz::check(at == read.targets.size(), "kept in the order listed");
    return 0;
}
