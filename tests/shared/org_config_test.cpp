/*
 * Checks how the organisation's config text is read, and the process-wide slot that keeps the last
 * config together with its tag. Reading is all or nothing: any refused field makes the whole text
 * unreadable, with no per-field fallback.
 */
#include <gtest/gtest.h>

#include "shared/org_config.hpp"

using namespace vexo;

TEST(OrgConfig, ReadingTable) {
    Config off;
    off.dictation = {false, "Paused by IT"};
    Config hotkeys_only;
    hotkeys_only.hotkeys.dictate = "Ctrl+Alt+Space";
    Config full;
    full.dictation = {true, ""};
    full.language = "de";
    full.workspaceId = "ws_1";
    full.hotkeysLocked = true;
    full.dictationHistory = false;
    full.hotkeys = {"Ctrl+Space", std::nullopt, "Alt+D"};
    struct Case {
        const char* text;
        // Unknown keys are ignored. Null counts as absent for the optional strings and for
        // dictationHistory, but null is refused for dictation, hotkeys and hotkeysLocked.
        // Dictation needs both on and reason. Repeated keys are refused at any depth, as are
        // trailing text and a top level that is not an object.
        std::optional<Config> want;  // none: unreadable as a whole
    } cases[] = {
        {"{}", Config{}},
        {R"({"dictation":{"on":false,"reason":"Paused by IT"}})", off},
        {R"({"dictation":{"reason":"Paused by IT","on":false,"why":1},"other":[1]})", off},
        {R"({"hotkeys":{"dictate":"Ctrl+Alt+Space"}})", hotkeys_only},
        {R"({"hotkeys":{"dictate":"Ctrl+Alt+Space","help":null}})", hotkeys_only},
        {R"({"dictationHistory":null})", Config{}},
        {R"({"language":null,"workspaceId":null})", Config{}},
        {R"({"dictation":{"on":true,"reason":""},"language":"de","hotkeys":{"dictate":"Ctrl+Space","draw":"Alt+D"},
             "workspaceId":"ws_1","hotkeysLocked":true,"dictationHistory":false})",
         full},
        {R"({"dictation":{"on":false}})", std::nullopt},
        {R"({"dictation":{"reason":"x"}})", std::nullopt},
        {R"({"dictation":{"on":null,"reason":"x"}})", std::nullopt},
        {R"({"dictation":{"on":false,"reason":null}})", std::nullopt},
        {R"({"dictation":null})", std::nullopt},
        {R"({"hotkeys":null})", std::nullopt},
        {R"({"hotkeys":{"dictate":5}})", std::nullopt},
        {R"({"hotkeysLocked":null})", std::nullopt},
        {R"({"dictationHistory":"no"})", std::nullopt},
        {R"({"language":7})", std::nullopt},
        {R"({"language":"de","language":"fr"})", std::nullopt},
        {R"({"hotkeys":{"help":"A","help":"B"}})", std::nullopt},
        {R"({} trailing)", std::nullopt},
        {R"("config")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_config_text(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(OrgConfig, SlotHoldsConfigAndTagUntilCleared) {
    // The slot must be empty on entry, so nothing earlier in this process may have filled it.
    EXPECT_FALSE(assist_config_snapshot());
    {
        // Each guard lives in its own braces, so it is gone before the snapshot reads the slot.
        auto guard = lock_assist_config();
        guard.slot.config = Config{};
        guard.slot.config->language = "fr";
        guard.slot.etag = "\"v1\"";
    }
    ASSERT_TRUE(assist_config_snapshot());
    EXPECT_EQ(assist_config_snapshot()->language, "fr");
    {
        auto guard = lock_assist_config();
        // Resetting the whole slot clears the tag along with the config.
        guard.slot = {};
    }
    EXPECT_FALSE(assist_config_snapshot());
    EXPECT_FALSE(lock_assist_config().slot.etag);
}
