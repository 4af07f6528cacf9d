#pragma once
// What a test of the whole program on the test desktop stands on: the accessibility bus and a
// keyring on the session bus, a speaking microphone, the test application to dictate into, the
// stand-in service on its fixed port, and the program built for it in a plain session's home.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/speaking_microphone.hpp"
#include "desktop_support/x_session.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo::desktoptest {

struct ProgramDesk {
    // Starts what the program meets around it, the test application titled `title` among it, and
    // makes the program's run (not started yet) with the browser its sign-in opens. A part that
    // does not start fails the test.
    void set_up_desk(const std::string& title) {
        auto& session = gtktest::XSession::get();
        std::string why;
        ASSERT_TRUE(session.start_accessibility_bus(why)) << why;
        keyring = Keyring::start(session.bus_address(), folder.path() / "keyring", why);
        ASSERT_TRUE(keyring) << why;
        auto started = start_speaking_microphone(folder.path());
        ASSERT_TRUE(started) << started.error();
        speaking = std::move(*started);
        app = EntryApp::start(true, title);
        ASSERT_TRUE(app);
        std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
        for (const auto& [name, value] : speaking.server->client_env()) env[name] = value;
        program = std::make_unique<ProgramRun>(testsupport::build_dir() / "vexo-dictation-local", home(), env);
        install_browser(home());
    }

    std::filesystem::path home() const { return folder.path() / "home"; }

    // The stand-in service (again) with these switches on the port the program reaches.
    ::testing::AssertionResult start_service(const std::vector<std::string>& args) {
        if (service) service->stop();
        service = std::make_unique<testsupport::DevServiceProcess>();
        std::vector<std::string> all = {"--port", std::to_string(VEXO_LOCAL_PORT)};
        all.insert(all.end(), args.begin(), args.end());
        if (auto port = service->start(all); !port) return ::testing::AssertionFailure() << port.error();
        return ::testing::AssertionSuccess();
    }

    // The program started and signed in, up to the settings window the sign-in brings to the
    // front, with the pointer then on the bare desktop of the primary monitor: left on the tray
    // icon by the sign-in's clicks, the icon's tooltip (drawn in black) would come up in the middle
    // of a hold; on the resting pill, it would open it.
    void start_signed_in() {
        ASSERT_TRUE(start_and_sign_in(*program));
        ASSERT_TRUE(program->wait_log("[settings] brought to the front")) << program->log();
        gtktest::XSession::get().move_pointer({1700, 100});
    }

    // Ends the program, failing the test if it ended on its own before (a crash).
    void end_program() {
        if (!program) return;
        if (auto how = program->ended()) ADD_FAILURE() << "the program " << *how;
        program->stop();
    }

    testsupport::TempDir folder;
    std::optional<Keyring> keyring;
    SpeakingMicrophone speaking;
    std::unique_ptr<EntryApp> app;
    // Taken by the first desk and kept until the test process ends: given back between cases,
    // another run on this machine took it each time, and each case waited for a run of its own.
    static testsupport::LocalPortLock& held_port() {
        static testsupport::LocalPortLock lock;
        return lock;
    }
    testsupport::LocalPortLock& port_lock = held_port();
    std::unique_ptr<testsupport::DevServiceProcess> service;
    std::unique_ptr<ProgramRun> program;
};

}  // namespace vexo::desktoptest
