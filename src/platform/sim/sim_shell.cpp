/*
 * SimBuilder records each facility call as a named step in the shared BuildRecord under the
 * shell's lock, and gathers the second-launch handler, command handler and autostart arguments
 * into SimApp::Parts. build() then copies the shell's current monitors and app data base into
 * those parts, makes the SimApp, marks the calling thread as its main thread and publishes it as
 * the shell's latest application before running the setup callback. SimShell::builder starts a
 * fresh record for each builder, and the remaining shell methods read or script shared state under
 * the same lock.
 */
#include "platform/sim/sim_shell.hpp"

namespace vexo::platform::sim {

class SimBuilder final : public AppBuilder {
public:
    SimBuilder(SimShell& shell, std::shared_ptr<BuildRecord> record) : shell_(shell), record_(std::move(record)) {}

    void single_instance(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second) override {
        step("single_instance");
        parts_.on_second_launch = std::move(on_second);
    }
    void command_handler(CommandHandler handler) override {
        step("command_handler");
        parts_.commands = std::move(handler);
    }
    void deep_links() override { step("deep_links"); }
    void updater(UpdaterSettings) override { step("updater"); }
    void notifications() override { step("notifications"); }
    void global_shortcuts() override { step("global_shortcuts"); }
    void autostart(std::vector<std::string> launch_args) override {
        step("autostart");
        // The arguments are kept twice: in the record for tests to read back, and in the parts the
        // built application answers autostart_args from.
        std::lock_guard g(shell_.lock_);
        record_->autostart_args = launch_args;
        parts_.autostart_args = std::move(launch_args);
    }
    void setup(std::function<void(AppHandle&)> fn) override {
        step("setup");
        setup_ = std::move(fn);
    }
    // The config is recorded before the scripted failure is checked, so a failed build still shows
    // what it was given.
    Result<std::shared_ptr<AppHandle>> build(ShellConfig config) override {
        {
            std::lock_guard g(shell_.lock_);
            record_->built_with = config;
            if (shell_.build_error_) return fail(*shell_.build_error_);
            parts_.monitors = shell_.monitors_;
            parts_.app_data_base = shell_.app_data_base_;
        }
        parts_.config = std::move(config);
        auto app = std::make_shared<SimApp>(std::move(parts_));
        // The thread that calls build becomes the application's main thread, which on_main_thread
        // compares against.
        app->set_main_thread(std::this_thread::get_id());
        {
            std::lock_guard g(shell_.lock_);
            shell_.app_ = app;
        }
        // Setup runs after the application is published and outside the shell's lock, so it may
        // call last_app or other locking shell methods without blocking on the non-recursive
        // mutex.
        if (setup_) setup_(*app);
        return app;
    }

private:
    void step(std::string name) {
        std::lock_guard g(shell_.lock_);
        record_->steps.push_back(std::move(name));
    }
    SimShell& shell_;
    std::shared_ptr<BuildRecord> record_;
    SimApp::Parts parts_;
    std::function<void(AppHandle&)> setup_;
};

std::unique_ptr<AppBuilder> SimShell::builder() {
    std::lock_guard g(lock_);
    // Each builder gets its own record; an older builder keeps writing into its previous record,
    // which last_build no longer shows.
    record_ = std::make_shared<BuildRecord>();
    return std::make_unique<SimBuilder>(*this, record_);
}

void SimShell::fail_builds(std::optional<std::string> error) {
    std::lock_guard g(lock_);
    build_error_ = std::move(error);
}
BuildRecord SimShell::last_build() const {
    std::lock_guard g(lock_);
    return *record_;
}
std::shared_ptr<SimApp> SimShell::last_app() const {
    std::lock_guard g(lock_);
    return app_;
}
void SimShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard g(lock_);
    monitors_ = std::move(monitors);
}
void SimShell::set_app_data_base(std::optional<std::filesystem::path> base) {
    std::lock_guard g(lock_);
    app_data_base_ = std::move(base);
}

}  // namespace vexo::platform::sim
