#pragma once
// The parts of the program are joined through installable functions; a check of the running
// program lists every one nobody installed.
#include <string>
#include <utility>
#include <vector>

namespace vexo {

class UnjoinedNames {
public:
    // Notes `name` when `member` (a std::function, or anything that tests as empty) is empty.
    template <typename F>
    UnjoinedNames& check(const F& member, const char* name) {
        if (!member) names_.emplace_back(name);
        return *this;
    }
    std::vector<std::string> take() { return std::move(names_); }

private:
    std::vector<std::string> names_;
};

}  // namespace vexo
