#pragma once
// A clean session for tests of anything that reads or writes the tokens: the simulated credential
// store emptied, a temporary local app folder, fresh preferences, process values and keyring
// memory, and the control plane named.
#include <gtest/gtest.h>

#include "shared/org_config.hpp"
#include "shared/prefs.hpp"
#include "shared/process_values.hpp"
#include "shared/secrets.hpp"
#include "support/process_scope.hpp"
#include "support/sim_platform.hpp"
#include "support/temp_dir.hpp"

namespace vexo::testsupport {

inline constexpr std::string_view test_control_plane = "https://api.vx.test";

class SessionTest : public ::testing::Test {
protected:
    SessionTest();
    ~SessionTest() override;

    platform::sim::SimSecrets& secrets = sim_platform().secrets;
    TempDir local_dir;
    ProcessScope<AppFolders> local_folders{
        app_folders(), std::make_shared<AppFolders>(AppFolders::all_in(local_dir.path() / "Vexo Dictation"))};
    ProcessScope<ProcessValues> fresh_values{process_values()};
    ProcessScope<PrefsStore> fresh_prefs{prefs_store()};
    // The tokens a run keeps in memory once read belong to the test's own run.
    ProcessScope<KeyringMemory> fresh_keyring{keyring_memory()};
};

}  // namespace vexo::testsupport
