#pragma once
// What a delivery on the X11 desktop is given in the running program: the desktop, the keyboard,
// the clipboard and the private paste over it. The clipboard outlives every restore thread's share.
#include <gtest/gtest.h>

#include <memory>

#include "desktop_support/desktop_fixture.hpp"
#include "dictation/private_clip.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input.hpp"

namespace vexo::desktoptest {

class DeliveryOnTheDesktop : public ::testing::Test {
protected:
    ~DeliveryOnTheDesktop() override { paste->wait_restores(); }
    // The accessibility bus is the test program's (focus_test.cpp).
    void SetUp() override {
        ensure_gtk_loop();
        auto opened = platform::linux_desktop::X11Desktop::open();
        ASSERT_TRUE(opened) << opened.error();
        desktop = std::move(*opened);
        keys = platform::linux_desktop::make_x11_input();
        ASSERT_TRUE(keys);
    }

    std::unique_ptr<platform::linux_desktop::X11Desktop> desktop;
    std::unique_ptr<platform::Input> keys;
    platform::linux_desktop::SelectionClipboard clipboard;
    std::shared_ptr<PrivateClipboard> paste = PrivateClipboard::create(clipboard);
};

}  // namespace vexo::desktoptest
