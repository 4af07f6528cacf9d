// The desktop the whole-program benchmarks run on: the tests' desktop with its accessibility bus
// and keyring, a sound server whose default source is a microphone the benchmark plays into, the
// stand-in service's process answering the benchmark's words, the program (made, not started) and
// the test application. Ended in reverse order by its id.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/x_session.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo::desktoptest {

struct BenchDesk {
    testsupport::TempDir folder;
    std::optional<Keyring> keyring;
    std::unique_ptr<SoundServer> sound;
    std::shared_ptr<VirtualMicrophone> mic;
    std::unique_ptr<testsupport::LocalPortLock> port_lock;
    std::unique_ptr<testsupport::DevServiceProcess> service;
    std::unique_ptr<ProgramRun> program;
    std::unique_ptr<EntryApp> app;
    std::string why;

    ~BenchDesk() {
        if (program) program->stop();
        program.reset();
        app.reset();
        if (service) service->stop();
        service.reset();
        port_lock.reset();
        mic.reset();
        sound.reset();
        keyring.reset();
    }

    // Everything but the program's start; false with `why` when any is missing. VEXO_BENCH_PROGRAM
    // names another build's program (an earlier one, for a before and after).
    bool set_up(const std::string& words, const char* app_title) {
        namespace fs = std::filesystem;
        auto& session = gtktest::XSession::get();
        if (session.display().empty()) return (why = "the test desktop could not be started"), false;
        if (!session.start_accessibility_bus(why)) return false;
        keyring = Keyring::start(session.bus_address(), folder.path() / "keyring", why);
        if (!keyring) return false;
        fs::create_directories(folder.path() / "sound");
        auto server = SoundServer::start(folder.path() / "sound");
        if (!server) return (why = server.error()), false;
        sound = std::move(*server);
        auto microphone = sound->add_microphone({"bench_mic", "Bench microphone", 16000, 1});
        if (!microphone) return (why = microphone.error()), false;
        mic = *microphone;
        if (auto made = sound->set_default_source("bench_mic"); !made) return (why = made.error()), false;

        port_lock = std::make_unique<testsupport::LocalPortLock>();
        service = std::make_unique<testsupport::DevServiceProcess>();
        if (auto port = service->start({"--port", std::to_string(VEXO_LOCAL_PORT), "--words", words}); !port)
            return (why = "the stand-in service: " + port.error()), false;

        std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
        for (const auto& [name, value] : sound->client_env()) env[name] = value;
        const char* other = std::getenv("VEXO_BENCH_PROGRAM");
        const fs::path binary = other && *other ? fs::path(other) : testsupport::build_dir() / "vexo-dictation-local";
        program = std::make_unique<ProgramRun>(binary, folder.path() / "home", env);
        install_browser(folder.path() / "home");
        app = EntryApp::start(true, app_title);
        if (!app) return (why = "the test application did not start"), false;
        return true;
    }
};

}  // namespace vexo::desktoptest
