#include "platform/linux/x11_keymap.hpp"

#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"

namespace vexo::platform::linux_desktop {

KeyTable read_key_table(Display* display) {
    KeyTable table;
    table.fill(KeyIdentity{});
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return table;
    for (int code = min; code <= max && code < 256; ++code)
        if (auto key = identity_of_keysym(syms[(code - min) * per])) table[static_cast<std::size_t>(code)] = *key;
    XFree(syms);
    return table;
}

unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    for (int modifier = 0; modifier < 8 && num_lock; ++modifier)
        for (int i = 0; i < map->max_keypermod; ++i)
            if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
}

Display* open_own_display() {
    auto opened = open_connection();
    return opened ? static_cast<Display*>(*opened) : nullptr;
}

void close_own_display(Display* display) { close_connection(display); }

}  // namespace vexo::platform::linux_desktop
