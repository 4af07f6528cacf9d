#pragma once
// The focused element of the desktop as the accessibility bus (AT-SPI) reports it: its process,
// whether it is a password field, its extents and the caret's character rectangle.
//
// The facility speaks the bus's protocol over a D-Bus connection of its own (no process-wide
// client library: one that ends the process without a bus, or that two threads may not share, has
// no place here). A thread of its own follows the applications' focus events
// ("object:state-changed:focused"), so a question looks at the one element that took the focus
// and asks that element whether it still holds it, instead of walking an application's tree. An
// application that never reported its focus since the facility joined is asked for its focused
// element in one call (its Collection interface).
//
// The answers are of three kinds. "Unknown" (an error text): no accessibility bus runs, the
// application exports nothing to it (xterm, plain Xlib programs), or none of its elements holds
// the focus; the callers fall back as for a control that exports nothing. "Not said"
// (`password` empty): the application is on the bus but did not answer in time, so nothing is
// known of the field it has focused, and it may be a password field. Otherwise the element.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform::linux_desktop {

struct FocusedElement {
    ProcessId process = 0;
    // Its role is "password text"; none when the application did not say in time.
    std::optional<bool> password;
    std::optional<Rect> extents;  // screen pixels
    std::optional<Rect> caret;    // the caret offset's character, screen pixels
};

class AccessibleFocus {
public:
    // Joins the accessibility bus in the background when one runs.
    AccessibleFocus();
    ~AccessibleFocus();
    AccessibleFocus(const AccessibleFocus&) = delete;
    AccessibleFocus& operator=(const AccessibleFocus&) = delete;

    // What is read of the element: its role only (the password question), or its extents and
    // caret as well.
    enum class Reading { Role, Everything };

    // The focused element of the application `process` (0: of the application that reported a
    // focus last). Blocking: each call into an application waits at most kCallTimeoutMs.
    Result<FocusedElement> focused(ProcessId process, Reading reading = Reading::Everything);

    static constexpr int kCallTimeoutMs = 2000;

private:
    struct Bus;
    // The connection to the accessibility bus, made when a question finds one running and
    // remade when it closes.
    Result<std::shared_ptr<Bus>> bus();

    std::mutex lock_;
    std::shared_ptr<Bus> bus_;
    // Joins at once, so that the focus events are followed from the start.
    std::thread joining_;
};

// Whether an accessibility bus runs on the session bus (the name org.a11y.Bus has an owner). Never
// starts one.
bool accessibility_bus_running();

}  // namespace vexo::platform::linux_desktop
