/*
 * Checks the tray surface from its inputs to what the tray shows. Pure cases turn TrayFacts into a
 * menu, flattened by lines() so that each whole menu is one vector comparison, and a bool into the
 * tooltip. Fixture cases set the registry theme value and the fixture's online flag, then read the
 * RGBA image tray_icon_for_theme returns. The TrayIcon cases show that refresh_tray_and_pill
 * changes the tray only once drain() runs, while rebuild_tray applies at once and does nothing
 * when no tray was kept.
 */
#include "surfaces/tray.hpp"

#include "context/tray_icons.hpp"
#include "surfaces/tray_fixture.hpp"

namespace vexo::surfaces {
namespace {

using platform::RegistryHive;
using platform::TrayMenuItem;

// The current-user key whose SystemUsesLightTheme value the icon test writes for each case; the
// test clears the value at the end so that later tests find it missing.
constexpr const char* kThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// One line per item: "id label", "(off)" when disabled, "---" for a separator.
std::vector<std::string> lines(const std::vector<TrayMenuItem>& menu) {
    // The separator check comes first, so a separator's id and label never show; a disabled item
    // gains " (off)", for example "dictation.status Signed in (off)".
    std::vector<std::string> out;
    for (const auto& item : menu)
        out.push_back(item.separator ? "---" : item.id + " " + item.label + (item.enabled ? "" : " (off)"));
    return out;
}

// Signed out, only status, sign-in, settings and quit appear, even offline with saved clips.
// Signed in, the network line appears only when offline. Send-saved appears only when saved is
// above zero, shows the count, and is disabled while offline. Recording relabels dictate, and each
// off reason changes the status text and disables dictate. The status item is disabled in every
// case.
TEST(TrayMenu, ItemsFollowSignInNetworkSavedClipsAndTheOrganisation) {
    struct Case {
        const char* name;
        TrayFacts facts;
        std::vector<std::string> menu;
    };
    // Cases that leave .online unset expect no network line, so TrayFacts' default counts as
    // online; without .email the status reads just "Signed in".
    const std::vector<Case> cases = {
        {"signed out", {}, {"dictation.status Not signed in (off)", "dictation.signin Sign in", "---",
                            "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
        {"signed out while offline with saved clips", {.online = false, .saved = 3},
         {"dictation.status Not signed in (off)", "dictation.signin Sign in", "---", "dictation.settings Settings",
          "dictation.quit Quit Vorlo"}},
        {"online, nothing saved", {.signed_in = true, .email = "ada@example.test"},
         {"dictation.status Signed in as ada@example.test (off)", "---", "dictation.dictate Dictate",
          "dictation.paste-last Paste last dictation", "---", "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
        {"offline with two saved clips", {.signed_in = true, .email = "ada@example.test", .online = false, .saved = 2},
         {"dictation.status Signed in as ada@example.test (off)", "dictation.net Offline · will retry (off)", "---",
          "dictation.dictate Dictate", "dictation.paste-last Paste last dictation",
          "dictation.send-saved Send saved dictations (2) (off)", "---", "dictation.settings Settings",
          "dictation.quit Quit Vorlo"}},
        {"online with a saved clip", {.signed_in = true, .saved = 1},
         {"dictation.status Signed in (off)", "---", "dictation.dictate Dictate",
          "dictation.paste-last Paste last dictation", "dictation.send-saved Send saved dictations (1)", "---",
          "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
        {"recording", {.signed_in = true, .recording = true},
         {"dictation.status Signed in (off)", "---", "dictation.dictate Stop dictating",
          "dictation.paste-last Paste last dictation", "---", "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
        {"turned off by the person", {.signed_in = true, .email = "ada@example.test", .off = "self_off"},
         {"dictation.status Dictation is off (off)", "---", "dictation.dictate Dictate (off)",
          "dictation.paste-last Paste last dictation", "---", "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
        {"turned off by the organisation", {.signed_in = true, .off = "policy"},
         {"dictation.status Your organization turned dictation off (off)", "---", "dictation.dictate Dictate (off)",
          "dictation.paste-last Paste last dictation", "---", "dictation.settings Settings", "dictation.quit Quit Vorlo"}},
    };
    for (const auto& c : cases) {
        // Names the failing case, since the same EXPECT_EQ runs for every row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(tray_menu_items(c.facts)), c.menu);
    }
    // The tooltip depends only on the bool passed; offline adds a suffix to the same name.
    EXPECT_EQ(tray_tooltip(true), "Vorlo");
    EXPECT_EQ(tray_tooltip(false), "Vorlo · offline");
}

// The colour of the first fully opaque pixel: the glyph's ink.
platform::Rgba ink(const platform::RgbaImage& image) {
    // The bound i + 3 < size skips a trailing partial pixel; with no alpha-255 pixel, as in any
    // dimmed icon, the result is a default Rgba.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
        if (image.pixels[i + 3] == 255) return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], 255};
    return {};
}
std::uint8_t max_alpha(const platform::RgbaImage& image) {
    std::uint8_t most = 0;
    // Starting at index 3 and stepping by 4 reads only alpha bytes; an empty image gives 0.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) most = std::max(most, image.pixels[i]);
    return most;
}

// Only a uint32 value of 1 counts as a light taskbar and gives black ink; 0, a missing value, or
// the string "1" give white. Offline, the brightest alpha is 114 for every theme, which is 255
// scaled to 45 percent.
TEST_F(TrayTest, TheIconIsBlackOnALightTaskbarWhiteOtherwiseAndDimmedOffline) {
    struct Case {
        const char* name;
        std::optional<platform::RegistryValue> value;
        platform::Rgba ink;
    };
    const platform::Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
    const std::vector<Case> cases = {
        {"light", std::uint32_t{1}, black},
        {"dark", std::uint32_t{0}, white},
        {"missing", std::nullopt, white},
        {"of another type", std::string("1"), white},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sims.system.set_registry(RegistryHive::CurrentUser, kThemeKey, "SystemUsesLightTheme", c.value);
        // The registry value stays the same between the two calls and only the online flag
        // changes, so the second image differs only by dimming.
        online = true;
        auto image = tray_icon_for_theme(&sims.system);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 32u);
        EXPECT_EQ(image->height, 32u);
        EXPECT_EQ(ink(*image), c.ink);
        online = false;
        auto dimmed = tray_icon_for_theme(&sims.system);
        ASSERT_TRUE(dimmed);
        EXPECT_EQ(max_alpha(*dimmed), 114);
    }
    // Leaves the theme value missing so that it does not leak into other tests.
    sims.system.set_registry(RegistryHive::CurrentUser, kThemeKey, "SystemUsesLightTheme", std::nullopt);
}

TEST(TrayIcon, OfflineAlphaIsScaledTo45PercentRoundedDown) {
    // Two pixels with alphas 255 and 1: 255 × 0.45 = 114.75 becomes 114, and 1 × 0.45 = 0.45
    // becomes 0, while the colour bytes stay as they are.
    platform::RgbaImage image{2, 1, {9, 9, 9, 255, 9, 9, 9, 1}};
    EXPECT_EQ(dim_for_offline(image).pixels, (std::vector<std::uint8_t>{9, 9, 9, 114, 9, 9, 9, 0}));
}

TEST(TrayIcon, APngThatCannotBeDecodedGivesNoImage) {
    // A few bytes that are not a whole PNG: decode_png gives an empty result instead of an image.
    const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(decode_png(garbage));
    // Cut short: the header reads, the pixels do not.
    std::vector<unsigned char> cut(std::begin(context::tray_dark_png), std::end(context::tray_dark_png));
    // Halving the embedded dark icon's bytes keeps its start intact.
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(decode_png(cut));
}

// While the_panel->made is false, a rebuild gives the tray a menu; once made is true, a rebuild
// leaves the menu unset. The tooltip and dimming follow the online flag in both.
TEST_F(TrayTest, ARebuildFollowsTheNetworkAndLeavesAPanelsIconWithoutAMenu) {
    the_panel->made = false;
    platform::TraySpec made;
    made.tooltip = "Vorlo";
    TrayIcon icon(*app, {the_panel, the_pill, std::make_shared<FollowUps>()});
    // Hands TrayIcon a tray created with only a tooltip, so any icon or menu seen later comes from
    // TrayIcon.
    icon.keep_tray_icon(app->create_tray(made).value());
    sign_in();
    online = false;
    icon.refresh_tray_and_pill();
    // Only the work recorded as "refresh rest" runs at once; the tray update waits for drain().
    EXPECT_EQ(calls(), std::vector<std::string>{"refresh rest"});
    // The icon changes on the main thread only.
    EXPECT_EQ(app->tray()->spec().tooltip, "Vorlo");
    drain();
    auto spec = app->tray()->spec();
    EXPECT_EQ(spec.tooltip, "Vorlo · offline");
    EXPECT_EQ(max_alpha(spec.icon), 114);
    ASSERT_TRUE(spec.menu);
    // Index 1 is the network item, since a signed-in, offline menu puts it right after the status
    // item.
    EXPECT_EQ((*spec.menu)[1].label, "Offline · will retry");

    online = true;
    the_panel->made = true;
    // Clears the menu first, so the check that follows proves rebuild_tray did not set one again.
    app->tray()->set_menu(std::nullopt);
    icon.rebuild_tray();
    spec = app->tray()->spec();
    EXPECT_EQ(spec.tooltip, "Vorlo");
    // Back online, full alpha 255 shows the dimming was undone by the rebuild.
    EXPECT_EQ(max_alpha(spec.icon), 255);
    EXPECT_FALSE(spec.menu);
}

TEST_F(TrayTest, ARebuildWithoutAnIconChangesNothing) {
    // No tray was ever kept, so rebuild_tray has nothing to update and the app still has no tray.
    TrayIcon(*app, {the_panel, the_pill, std::make_shared<FollowUps>()}).rebuild_tray();
    EXPECT_FALSE(app->tray());
}

}  // namespace
}  // namespace vexo::surfaces
