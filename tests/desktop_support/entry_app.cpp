// vexo-entry-app: a small GTK window for the desktop tests, the application that words are typed
// and pasted into. One window (title "Vexo entry app", or the text after --title) holds three
// fields, each with the same name as its widget name and its accessible name:
//   plain     a one-line text entry
//   password  a one-line entry whose text is hidden (accessible role "password text")
//   notes     a multi-line text view
// It speaks in lines: commands on standard input, reports on standard output (flushed at once).
// Texts travel as the hex digits of their UTF-8 bytes (lower case; empty for an empty text), so
// every byte comes back exactly.
//   Commands:
//     focus NAME      present the window and move the keyboard focus to the field NAME
//     text NAME       report the field's text
//     set NAME HEX    replace the field's text
//     copy HEX        put the text on the clipboard (this application owns it until another takes it)
//     quit            end (the end of standard input ends it as well)
//   Reports:
//     ready WINDOW    the window is mapped; WINDOW is its X window id in decimal
//     focused NAME    the field NAME has the keyboard focus (the window has the X focus and NAME is
//                     its focused field); also the answer to `focus` when it has it already
//     changed NAME N  the field's text changed; N is its length in characters
//     text NAME HEX   the answer to `text NAME`
//     copied          the answer to `copy`
//     error TEXT      a command it did not understand
// Its accessibility tree is GTK's own: it reaches AT-SPI whenever an accessibility bus is there
// (and NO_AT_BRIDGE is not set).
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

struct Field {
    const char* name;
    GtkWidget* widget;
};

Field fields[3] = {{"plain", nullptr}, {"password", nullptr}, {"notes", nullptr}};
GtkWidget* window = nullptr;

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

bool from_hex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

Field* find_field(std::string_view name) {
    for (auto& field : fields)
        if (name == field.name) return &field;
    return nullptr;
}

std::string field_text(const Field& field) {
    if (GTK_IS_ENTRY(field.widget)) return gtk_entry_get_text(GTK_ENTRY(field.widget));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field.widget));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

void set_field_text(const Field& field, const std::string& text) {
    if (GTK_IS_ENTRY(field.widget))
        gtk_entry_set_text(GTK_ENTRY(field.widget), text.c_str());
    else
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field.widget)), text.c_str(),
                                 static_cast<gint>(text.size()));
}

void report_change(Field* field) {
    const std::string text = field_text(*field);
    say(std::string("changed ") + field->name + " " + std::to_string(g_utf8_strlen(text.c_str(), -1)));
}

void run_command(std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view verb = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (verb == "quit") {
        gtk_main_quit();
        return;
    }
    if (verb == "copy") {
        std::string text;
        if (!from_hex(rest, text)) {
            say("error not hex digits in: " + std::string(line));
            return;
        }
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
        say("copied");
        return;
    }
    const auto space2 = rest.find(' ');
    Field* field = find_field(rest.substr(0, space2));
    const std::string_view argument = space2 == std::string_view::npos ? std::string_view() : rest.substr(space2 + 1);
    if (!field) {
        say("error unknown field in: " + std::string(line));
        return;
    }
    if (verb == "focus") {
        gtk_widget_grab_focus(field->widget);
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        gtk_window_present_with_time(GTK_WINDOW(window), gdk_window ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME);
        // Sent before any answer: what the test asks of the window manager after the answer
        // reaches it after this request.
        gdk_display_flush(gtk_widget_get_display(window));
        if (gtk_widget_has_focus(field->widget)) say(std::string("focused ") + field->name);
    } else if (verb == "text") {
        say(std::string("text ") + field->name + " " + to_hex(field_text(*field)));
    } else if (verb == "set") {
        std::string text;
        if (!from_hex(argument, text))
            say("error not hex digits in: " + std::string(line));
        else
            set_field_text(*field, text);
    } else {
        say("error unknown command: " + std::string(line));
    }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    for (;;) {
        gchar* line = nullptr;
        gsize length = 0, end = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, &end, nullptr);
        if (status == G_IO_STATUS_AGAIN) return TRUE;
        if (status != G_IO_STATUS_NORMAL) {
            g_free(line);
            gtk_main_quit();
            return FALSE;
        }
        run_command(std::string_view(line, end));
        g_free(line);
    }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    say(std::string("focused ") + static_cast<Field*>(data)->name);
    return FALSE;
}

void on_mapped(GtkWidget* widget, gpointer) {
    say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(widget))));
}

// Puts a field in its row; `placed` is what the grid holds (the field itself, or its scroller).
GtkWidget* labelled(GtkWidget* grid, int row, const char* caption, Field& field, GtkWidget* widget,
                    GtkWidget* placed = nullptr) {
    field.widget = widget;
    gtk_widget_set_name(widget, field.name);
    atk_object_set_name(gtk_widget_get_accessible(widget), field.name);
    GtkWidget* label = gtk_label_new(caption);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), placed ? placed : widget, 1, row, 1, 1);
    gtk_widget_set_hexpand(placed ? placed : widget, TRUE);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), &field);
    return widget;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* title = "Vexo entry app";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--title") title = argv[i + 1];

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
    gtk_container_add(GTK_CONTAINER(window), grid);

    GtkWidget* plain = labelled(grid, 0, "Plain", fields[0], gtk_entry_new());
    g_signal_connect_swapped(plain, "changed", G_CALLBACK(report_change), &fields[0]);
    GtkWidget* password = labelled(grid, 1, "Password", fields[1], gtk_entry_new());
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    g_signal_connect_swapped(password, "changed", G_CALLBACK(report_change), &fields[1]);
    GtkWidget* notes = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes), GTK_WRAP_WORD_CHAR);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_container_add(GTK_CONTAINER(scroller), notes);
    labelled(grid, 2, "Notes", fields[2], notes, scroller);
    g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes)), "changed", G_CALLBACK(report_change),
                             &fields[2]);

    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect_after(window, "map", G_CALLBACK(on_mapped), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    g_io_channel_set_flags(input, G_IO_FLAG_NONBLOCK, nullptr);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
