#pragma once
// A fresh process-wide object (the preferences, the values start-up records, the follow-up hooks,
// the keyring's memory) for the scope of a test: the code under test reaches the fresh one, and
// the one it replaced is installed again at the end of the scope. Scopes end in the reverse order
// they began (members of a fixture, blocks of a test).
//
//   testsupport::ProcessScope prefs{prefs_store()};
//   testsupport::ProcessScope saved{prefs_store(), std::make_shared<PrefsStore>(dir / "settings.json")};
#include <memory>
#include <utility>

#include "base/process_wide.hpp"

namespace vexo::testsupport {

template <typename T>
class ProcessScope {
public:
    explicit ProcessScope(ProcessWide<T>& slot, std::shared_ptr<T> fresh = std::make_shared<T>())
        : slot_(slot), replaced_(slot.install(std::move(fresh))) {}
    ~ProcessScope() { slot_.install(std::move(replaced_)); }
    // Another fresh one for the rest of the scope; the one first replaced still comes back at its end.
    void renew(std::shared_ptr<T> fresh = std::make_shared<T>()) { slot_.install(std::move(fresh)); }
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    ProcessWide<T>& slot_;
    std::shared_ptr<T> replaced_;
};

}  // namespace vexo::testsupport
