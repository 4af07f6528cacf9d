#pragma once
// What the desktop facilities' tests share on the test desktop: the test GTK application driven
// over its pipes, GTK's loop on a thread of the test's own (the clipboard is served from it),
// another program's clipboard (a plain X client holding the selection), and xclip reading the
// clipboard as any program does.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_support/x_session.hpp"

namespace vexo::desktoptest {

using Bytes = std::vector<std::uint8_t>;

// The test application (tests/desktop_support/entry_app.cpp) on the test desktop.
class EntryApp {
public:
    // Starts it and waits until its window is mapped; `accessible` lets it join the accessibility bus.
    static std::unique_ptr<EntryApp> start(bool accessible, const std::string& title = "Vexo entry app");
    ~EntryApp();

    std::uint64_t window() const { return window_; }
    pid_t pid() const { return child_.pid; }
    // Presents the window, moves the focus to the field and waits until the window manager made the
    // window active and the field reports the focus.
    bool focus(const std::string& field);
    std::optional<std::string> text(const std::string& field);
    bool set_text(const std::string& field, const std::string& text);
    // Puts the text on the clipboard (the application owns it until another program takes it).
    bool copy(const std::string& text);
    // Waits for the report "changed FIELD N" with this length.
    bool wait_changed(const std::string& field, std::size_t length);

private:
    EntryApp() = default;
    bool send(const std::string& line);
    // The next line that starts with `prefix` (earlier ones are dropped).
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20));

    gtktest::XSession::Child child_;
    std::string pending_;
    std::uint64_t window_ = 0;
};

// GTK's loop on a thread of its own, started once per test process.
void ensure_gtk_loop();

// A part of a clipboard as X carries it: its type, its format (8, 16 or 32 bits an item) and its
// items as Xlib hands them over (16-bit items as C's short, 32-bit ones as long).
struct TypedPart {
    std::string type;
    int format = 8;
    Bytes items;
    friend bool operator==(const TypedPart&, const TypedPart&) = default;
    // As a failed expectation shows it: type, format and the items' bytes in hex.
    friend void PrintTo(const TypedPart& part, std::ostream* out) {
        *out << part.type << " format " << part.format << ":";
        for (auto b : part.items) *out << ' ' << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    }
};
// Items of 16 or 32 bits as Xlib's bytes for them.
Bytes short_items(const std::vector<short>& items);
Bytes long_items(const std::vector<long>& items);
// An atom's number as this test process's own X connection has it (made when missing).
long atom_number(const std::string& name);

// Another program that owns the clipboard: an X client serving the given targets, one that takes
// the selection and never answers, one that lists its targets and then hands over none, one
// whose list also holds atoms the X server never made (it serves the valid ones), or one whose
// list holds many such atoms after its own (as many as told); or one whose answer to TARGETS is
// no list of atoms: a refusal, its targets' names as text, or the start of an answer in parts
// (INCR) that never goes on. It lets the clipboard go to whoever takes it, or takes it back at
// once (as some clipboard keepers do).
enum class OwnerAnswers {
    All,
    Nothing,
    OnlyTheList,
    InvalidAtoms,
    ManyInvalidAtoms,
    RefusesTheList,
    ListAsText,
    ListInParts
};
enum class OwnerOnLoss { LetGo, TakeBack };
class ForeignOwner {
public:
    static std::unique_ptr<ForeignOwner> take(std::map<std::string, Bytes> targets,
                                              OwnerAnswers answers = OwnerAnswers::All,
                                              OwnerOnLoss on_loss = OwnerOnLoss::LetGo,
                                              std::size_t many_invalid_atoms = 0);
    // Each target served with its own type and format.
    static std::unique_ptr<ForeignOwner> take_typed(std::map<std::string, TypedPart> targets);
    ~ForeignOwner();
    // Whether it still owns the selection.
    bool owns();
    // Waits until another client took the selection from it.
    bool wait_lost(std::chrono::seconds limit = std::chrono::seconds(20));

private:
    struct Impl;
    static std::unique_ptr<ForeignOwner> start(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// xclip -o for one target: what any other program reads; none when it fails.
std::optional<Bytes> read_clipboard(const std::string& target);
// The target as a plain X client reads it: with its type and format; none when it fails.
std::optional<TypedPart> read_typed(const std::string& target);
// xclip -o -t TARGETS, one name a line.
std::vector<std::string> clipboard_targets();

// A PNG of the given size with a pattern, as an image on the clipboard would be.
Bytes sample_png(int width, int height);

void screenshot(const std::string& name);

}  // namespace vexo::desktoptest
