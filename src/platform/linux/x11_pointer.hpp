#pragma once
// The pointer's position and the time since the last input, read from the X display, over the
// rest of another System: only these two operations change.
#include <memory>
#include <mutex>

#include "platform/system.hpp"

namespace vexo::platform::linux_desktop {

class X11PointerSystem : public System {
public:
    // `rest` answers every other operation and must outlive this one. An error text when the display
    // cannot be opened.
    static Result<std::unique_ptr<X11PointerSystem>> open(System& rest);
    ~X11PointerSystem() override;

    // The pointer on the root window, physical pixels.
    Result<Point> cursor_position() override;
    // From the MIT-SCREEN-SAVER extension.
    Result<std::uint64_t> idle_seconds() override;

    std::optional<std::string> env_raw(std::string_view name) override { return rest_.env_raw(name); }
    std::vector<std::string> args() override { return rest_.args(); }
    KnownFolders known_folders() override { return rest_.known_folders(); }
    Result<std::unique_ptr<ThreadHandle>> spawn_thread(std::string name, std::size_t stack_bytes,
                                                       std::function<void()> body) override {
        return rest_.spawn_thread(std::move(name), stack_bytes, std::move(body));
    }
    Result<void> redirect_std_streams(const std::filesystem::path& file, bool truncate) override {
        return rest_.redirect_std_streams(file, truncate);
    }
    std::intptr_t shell_open(std::string_view uri) override { return rest_.shell_open(uri); }
    NamedMutex create_named_mutex(std::string_view name) override { return rest_.create_named_mutex(name); }
    Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) override {
        return rest_.run_hidden(program, args);
    }
    Result<void> wait_network_change() override { return rest_.wait_network_change(); }
    Result<RegistryValue> read_registry(RegistryHive hive, std::string_view key, std::string_view value) override {
        return rest_.read_registry(hive, key, value);
    }
    std::pair<int, int> large_icon_metrics() override { return rest_.large_icon_metrics(); }
    Result<IconBitmaps> load_own_icon(int id, Size size) override { return rest_.load_own_icon(id, size); }

private:
    X11PointerSystem(System& rest, void* display) : rest_(rest), display_(display) {}

    System& rest_;
    std::mutex lock_;
    void* display_;  // Display*
};

}  // namespace vexo::platform::linux_desktop
