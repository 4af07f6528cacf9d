#pragma once
// The focused element of the desktop as the accessibility bus (AT-SPI) reports it: its process,
// whether it is a password field, its extents and the caret's character rectangle.
//
// libatspi ends the whole process when it cannot reach an accessibility bus, so nothing of it is
// touched before the session bus says that one runs (org.a11y.Bus has an owner); without one every
// question answers an error, and the callers fall back as they do for a control that exports
// nothing. libatspi is not thread-safe: all of its calls run on one thread of this facility.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform::linux_desktop {

struct FocusedElement {
    ProcessId process = 0;
    bool password = false;                 // role "password text"
    std::optional<Rect> extents;           // screen pixels
    std::optional<Rect> caret;             // the caret offset's character, screen pixels
};

class AccessibleFocus {
public:
    AccessibleFocus();
    ~AccessibleFocus();
    AccessibleFocus(const AccessibleFocus&) = delete;
    AccessibleFocus& operator=(const AccessibleFocus&) = delete;

    // The focused element, looked for in the applications of `process` (0: in every application);
    // an error text when there is no accessibility bus, no focused element, or the application does
    // not answer in time.
    Result<FocusedElement> focused(ProcessId process);

private:
    struct Worker;
    std::shared_ptr<Worker> worker_;
};

// Whether an accessibility bus runs on the session bus (the name org.a11y.Bus has an owner). Never
// starts one.
bool accessibility_bus_running();

}  // namespace vexo::platform::linux_desktop
