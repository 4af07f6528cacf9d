#pragma once
// The program's own icon on Linux: the images of icons/ compiled into the program (the ones the
// package installs in the icon theme), as an icon resource is on Windows.
#include "base/result.hpp"
#include "platform/system.hpp"

namespace vexo::platform::linux_desktop {

// The icon at `size`: the smallest compiled-in image at least that large (else the largest),
// scaled to it; pixels as blue, green, red, alpha with the transparency in the alpha channel.
Result<IconBitmaps> own_icon(Size size);

}  // namespace vexo::platform::linux_desktop
