#pragma once
// A stand-in for the desktop's notification service on the test desktop's session bus: it owns
// org.freedesktop.Notifications, records each Notify call, answers it with a new id, and sends the
// service's signals when a test says so. It runs on a thread of its own with its own connection,
// so what the shell receives comes over the bus as a real service's signals do.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexo::gtktest {

class NotificationService {
public:
    struct Shown {
        std::uint32_t id = 0;
        std::string app_name, summary, body;
        std::vector<std::string> actions;
    };

    // Owns the name on the bus at `address`, or answers none with the reason in `why`.
    static std::unique_ptr<NotificationService> start(const std::string& address, std::string& why);
    ~NotificationService();  // leaves the bus

    // The `index`th notification shown (from 0), waited for.
    std::optional<Shown> wait_shown(std::size_t index);
    // Every notification shown so far, in order.
    std::vector<Shown> shown();
    // The signals of a person's click on an action and of a notification closing.
    void action_invoked(std::uint32_t id, const std::string& action);
    void closed(std::uint32_t id, std::uint32_t reason);

    // Internal: a Notify call arrived (the bus thread).
    std::uint32_t record(Shown shown);

private:
    NotificationService() = default;
    void emit(const char* signal, void* parameters);

    void* connection_ = nullptr;  // GDBusConnection*
    void* context_ = nullptr;     // GMainContext*
    void* loop_ = nullptr;        // GMainLoop*
    unsigned registration_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::uint32_t next_id_ = 1;
};

}  // namespace vexo::gtktest
