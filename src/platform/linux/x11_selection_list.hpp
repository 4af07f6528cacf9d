#pragma once
// The list of targets the owner of an X selection offers (its answer to TARGETS), read on an X
// connection of its own rather than GTK's. GDK asks the X server the name of every listed atom
// one round trip at a time on its loop: an owner listing hundreds of thousands of atoms that do
// not exist keeps that loop (and every window of the program) busy for minutes. Here the names are
// asked for all at once and the whole read has a deadline; past it, it is given up.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexo::platform::linux_desktop {

// One entry per listed atom: its name, or none when the X server has none for it.
using ListedAtoms = std::vector<std::optional<std::string>>;

// The owner did not answer, or its names did not all come, before the deadline.
struct ListNotInTime {};
// Not read here: no X connection, or an answer sent in parts (INCR), which GTK reads instead.
struct ListElsewhere {};

using SelectionList = std::variant<ListedAtoms, ListNotInTime, ListElsewhere>;

// Asks the owner of `selection` for its TARGETS and the names of what it lists. A selection with no
// owner, an owner that refuses, or an answer that is no list of atoms reads as an empty list.
SelectionList read_selection_targets(const char* selection, std::chrono::milliseconds patience);

}  // namespace vexo::platform::linux_desktop
