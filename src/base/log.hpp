#pragma once
// The program's log: one line per event, "[tag] text\n", written whole under one lock so lines of
// different threads never interleave. Standard error is the log file once start-up pointed it there.
#include <functional>
#include <string>
#include <string_view>

namespace vexo {

void log_line(std::string_view tag, std::string_view text);

// Text that came from a peer (the service, a page, a file) with CR and LF escaped, so it cannot
// forge log lines of its own, and each byte that is not valid UTF-8 written as "\xNN", so the log
// and standard error stay valid UTF-8. Every text of a peer goes into the log through it.
std::string log_peer(std::string_view text);

// Lines of the calling thread from now on are handed to the log's own writer thread instead of
// being written in place, so a thread that must never wait on the disk (the raw keyboard thread)
// does not. They still land whole and in the order the thread logged them.
void log_hand_off_this_thread();
// Waits until every handed-off line is written (at exit, and before a sink changes).
void log_flush();

// Tests capture the log: while a sink is set, lines go to it instead of standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace vexo
