// The keys section's commands: view, check, set, reset, choices and clashes.
#include <gtest/gtest.h>

#include <regex>

#include "base/runtime.hpp"
#include "fixture.hpp"
#include "hotkeys/command_rows.hpp"

namespace vexo::hotkeys {
namespace {

using testing::HotkeysTest;
using testing::refusal;
using Calls = std::vector<std::string>;

// Every test starts from a file holding only the welcomed flag, so the service loads no saved
// chord before a test sets one.
class PageCommands : public HotkeysTest {
protected:
    void SetUp() override {
        HotkeysTest::SetUp();
        write_json(R"({"welcomed": true})");
    }
    // The last matching line, or empty when none matches, so a later attempt of the same command
    // is the one checked.
    std::string last_log_with(std::string_view needle) {
        std::string found;
        for (const std::string& l : logs())
            if (l.find(needle) != l.npos) found = l;
        return found;
    }
    // Tells three cases apart: the row's off text, nullopt when off is null, and "<no row>" when
    // the view has no row for the action.
    std::optional<std::string> row_off(const Json& view, std::string_view action) {
        for (const Json& row : view["rows"])
            if (row["action"] == action) return row["off"].is_null() ? std::nullopt : std::optional<std::string>(row["off"]);
        return "<no row>";
    }
};

TEST_F(PageCommands, ViewOfAFreshInstall) {
    start();
    EXPECT_EQ(json_compact(hk_->hotkeys_view()),
              R"({"os":"windows","rows":[)"
              R"({"action":"dictate","label":"Dictate","how":"Hold to talk. Tap twice to keep going, tap again to stop.",)"
              R"("caps":["Ctrl","Win"],"chord":"Ctrl+Super","defaultCaps":["Ctrl","Win"],"source":"default","locked":false,"off":null},)"
              R"({"action":"toggle","label":"Start and stop","how":"Press to start. Press again to stop.",)"
              R"("caps":["Ctrl","Alt","Space"],"chord":"Ctrl+Alt+Space","defaultCaps":["Ctrl","Alt","Space"],"source":"default","locked":false,"off":null},)"
              R"({"action":"pasteLast","label":"Paste last dictation","how":"Press to type your last dictation again.",)"
              R"("caps":["Alt","Shift","V"],"chord":"Alt+Shift+V","defaultCaps":["Alt","Shift","V"],"source":"default","locked":false,"off":null}],)"
              R"("pairs":true})");
    // The view also went to the settings window once, as a "hotkeys:view" event.
    EXPECT_EQ(shell.events_named("hotkeys:view").size(), 1u);
}

TEST_F(PageCommands, SetHoldChord) {
    start();
    auto view = hk_->hotkeys_set("dictate", "Ctrl+Super");
    ASSERT_TRUE(view) << view.error();
    // The log line ends with the call's duration in ms, so it is matched by pattern.
    EXPECT_TRUE(std::regex_match(last_log_with("set dictate"), std::regex(R"(\[hotkeys\] set dictate Ctrl\+Super: bound \(\d+ ms\)\n)")));

    auto refused = hk_->hotkeys_set("dictate", "A");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refusal(refused), "A on its own would fire every time you type it. Hold Ctrl and Win with it.");
    EXPECT_TRUE(std::regex_match(last_log_with("set dictate A"),
                                 std::regex(R"(\[hotkeys\] set dictate A: refused: A on its own .* with it\. \(\d+ ms\)\n)")));

    EXPECT_EQ(refusal(hk_->hotkeys_set("nonsense", "Ctrl+K")), "That is not one of this app's keys.");

    ASSERT_TRUE(hk_->hotkeys_set("dictate", "RightCtrl"));
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "RightCtrl");
    EXPECT_EQ(dictate_binding()->source, ChordSource::Mine);
    // The file is written by the apply job.
    EXPECT_TRUE(testsupport::eventually([&] { return read_json() == "{\n  \"dictate\": \"RightCtrl\",\n  \"welcomed\": true\n}"; }, std::chrono::seconds(3)));

    ASSERT_TRUE(hk_->hotkeys_set("dictate", "Ctrl+Alt+K"));
    EXPECT_TRUE(testsupport::eventually([&] {
        auto r = shell.registered();
        return std::find(r.begin(), r.end(), "Ctrl+Alt+K") != r.end();
    }, std::chrono::seconds(3)));
    // Without the hotkeys view row of the feature, the result word is "not bound".
    org.dictation_off_reason = "self_off";
    // With dictation turned off the set is still accepted, and the view's row carries the off
    // text.
    ASSERT_TRUE(hk_->hotkeys_set("dictate", "Ctrl+Super"));
    EXPECT_EQ(row_off(hk_->hotkeys_view(), "dictate"), "You turned this off in Settings.");
}

TEST_F(PageCommands, SetPressChords) {
    start();
    // "paste_last" names the same action as "pasteLast".
    ASSERT_TRUE(hk_->hotkeys_set("paste_last", "Alt+Super+V"));
    // FakeShell lists its shortcuts in text order from its std::map, so the new paste chord comes
    // before the untouched toggle chord.
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Super+V", "Ctrl+Alt+Space"}));
    EXPECT_EQ(read_json(), "{\n  \"pasteLast\": \"Alt+Super+V\",\n  \"welcomed\": true\n}");
    EXPECT_EQ(hk_->paste_last_chord_text(), "Alt+Super+V");
    // A press delivered through the registered handler reaches the dictation port as a paste
    // key-down.
    ASSERT_TRUE(shell.press("Alt+Super+V", true));
    EXPECT_EQ(port.calls(), (Calls{"paste_last_key down"}));

    // The check passes but the facility refuses: the earlier chord comes back, the file stays.
    shell.refuse.insert("Alt+Shift+Space");
    auto refused = hk_->hotkeys_set("toggle", "Alt+Shift+Space");
    EXPECT_EQ(refusal(refused), "Another app on this computer already uses these keys.");
    // After the refusal nothing is saved for toggle, and the earlier default chord is registered
    // and bound again.
    EXPECT_FALSE(hk_->state_copy()->saved.toggle);
    EXPECT_TRUE(hk_->press_bound(PressAction::toggle));
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Super+V", "Ctrl+Alt+Space"}));
    EXPECT_TRUE(logged("[hotkeys] start and stop Alt+Shift+Space is taken by another app"));

    // A chord already held by another action is refused with a text naming that action.
    EXPECT_EQ(refusal(hk_->hotkeys_set("toggle", "Alt+Super+V")),
              "These keys already paste your last dictation. Pick others, or change that one first.");
}

TEST_F(PageCommands, ResetToggleAndUnknownActions) {
    write_json(R"({"toggle": "Alt+Shift+Space", "welcomed": true})");
    start();
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+Space", "Alt+Shift+V"}));
    hk_->hotkeys_reset("toggle");
    EXPECT_EQ(shell.registered(), (Calls{"Alt+Shift+V", "Ctrl+Alt+Space"}));
    // Resetting drops the key from the file rather than writing the default text.
    EXPECT_EQ(read_json(), "{\n  \"welcomed\": true\n}");
    EXPECT_TRUE(logged("[hotkeys] reset toggle"));

    Json before = hk_->hotkeys_view();
    // An unknown action changes nothing and returns the same view, yet is still logged.
    EXPECT_EQ(hk_->hotkeys_reset("nonsense"), before);
    EXPECT_TRUE(logged("[hotkeys] reset nonsense"));

    ASSERT_TRUE(hk_->hotkeys_set("dictate", "RightCtrl"));
    hk_->hotkeys_reset("dictate");
    EXPECT_EQ(key_names_of(dictate_binding()->chord), "Ctrl+Super");
}

TEST_F(PageCommands, PasteLastTextsThatDoNotWork) {
    // The shell reports this text as unparsable, so the saved paste chord is logged as not a chord
    // and its row carries the taken-keys text.
    shell.unparsable.insert("Alt+Shift+Backquote");
    write_json(R"({"pasteLast": "Alt+Shift+Backquote", "toggle": "Hyper+V", "welcomed": true})");
    start();
    EXPECT_TRUE(logged("[hotkeys] paste last Alt+Shift+Backquote: not a key chord"));
    Json view = hk_->hotkeys_view();
    EXPECT_EQ(row_off(view, "pasteLast"), "Another app is using these keys, so they do nothing here. Choose others.");
    EXPECT_EQ(row_off(view, "toggle"), "<no row>");  // its saved text does not parse
}

TEST_F(PageCommands, Check) {
    start();
    EXPECT_EQ(json_compact(hk_->hotkeys_check("help", "Ctrl+K")),
              R"({"ok":false,"reason":"That is not one of this app's keys.","suggestion":null,"warning":null})");
    EXPECT_EQ(json_compact(hk_->hotkeys_check("ask", "Ctrl+Super")),
              R"({"ok":false,"reason":"These keys already dictate. Pick others, or change that one first.",)"
              R"("suggestion":["Alt","Win"],"warning":null})");
    EXPECT_EQ(json_compact(hk_->hotkeys_check("toggle", "Ctrl+Alt+Space")),
              R"({"ok":true,"reason":null,"suggestion":null,"warning":null})");
    // A keyed chord this program holds as a shortcut reads as taken for a hold feature.
    EXPECT_EQ(hk_->hotkeys_check("dictate", "Alt+Shift+V")["reason"], "Another app on this computer already uses these keys.");
}

// The pages' commands reach the engine through a share taken at each call and let go of it once
// answered: one let go of twice would end the engine while the program still names it.
TEST_F(PageCommands, EachCommandLetsGoOfTheEngineOnceAnswered) {
    start();
    // With this answer the clashes command finds no running process to report.
    shell.run_answer = std::string("INFO: No tasks are running which match the specified criteria.\r\n");
    // The no-op deleter makes a share that never deletes the fixture's service, so use_count can
    // be counted without ending it.
    const std::shared_ptr<Hotkeys> engine(hk_.get(), [](Hotkeys*) {});  // the program's slot
    Runtime runtime;
    const std::vector<CommandRow> rows = command_rows([engine] { return engine; });
    // Baseline: the program's slot plus the copy each row's factory captured.
    const long held = engine.use_count();  // the slot's and each row's way to it
    for (const CommandRow& row : rows) {
        const auto* body = std::get_if<AsyncBody>(&row.body);
        ASSERT_TRUE(body) << row.name;
        // Each command runs with an empty object as its arguments; its answer is ignored and only
        // the count afterwards is checked.
        const RoutedCall call{nullptr, {std::string(row.name), Json::object(), "settings", true}, &runtime};
        (void)runtime.block_on((*body)(call));
        EXPECT_EQ(engine.use_count(), held) << row.name;
    }
}

TEST_F(PageCommands, ChoicesAndClashes) {
    start();
    EXPECT_EQ(json_compact(hk_->hotkeys_choices()),
              R"({"hold":[["Ctrl+Super",["Ctrl","Win"]],["RightCtrl",["Right Ctrl"]],["Ctrl",["Ctrl"]],)"
              R"(["Ctrl+Shift+Space",["Ctrl","Shift","Space"]]],"toggle":["Ctrl","Alt","Space"],"pasteLast":["Alt","Shift","V"],)"
              R"("toggleChoices":[["Ctrl+Alt+Space",["Ctrl","Alt","Space"]],["Ctrl+Space",["Ctrl","Space"]],)"
              R"(["Alt+Shift+Space",["Alt","Shift","Space"]]],)"
              R"("pasteChoices":[["Alt+Shift+V",["Alt","Shift","V"]],["Alt+Super+V",["Alt","Win","V"]]]})");

    // One CSV row of the process list makes the clashes command report the tool.
    shell.run_answer = std::string("\"PowerToys.exe\",\"4242\",\"Console\",\"1\",\"81,200 K\"\r\n");
    EXPECT_EQ(json_compact(hk_->hotkeys_clashes()), R"(["powertoys"])");
    // The shell records the program and each argument in brackets, so the exact query is compared.
    EXPECT_EQ(shell.runs.back(), "tasklist [/FI] [IMAGENAME eq PowerToys.exe] [/NH] [/FO] [CSV]");
    shell.run_answer = std::string("INFO: No tasks are running which match the specified criteria.\r\n");
    EXPECT_EQ(json_compact(hk_->hotkeys_clashes()), "[]");
    // A failed run reports no clash, the same as an empty process list.
    shell.run_answer = fail("tasklist: not found");
    EXPECT_EQ(json_compact(hk_->hotkeys_clashes()), "[]");
}

}  // namespace
}  // namespace vexo::hotkeys
