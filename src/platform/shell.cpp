#include "platform/shell.hpp"

namespace vexo::platform {

bool notify_with_button(AppHandle& app, Toast toast) {
    std::string title = toast.title, body = toast.body;
    if (app.show_toast(std::move(toast))) return true;
    return app.notify(std::move(title), std::move(body));
}

}  // namespace vexo::platform
