#pragma once
// The program's log: one line per event, "[tag] text\n", written whole under one lock so lines of
// different threads never interleave. Standard error is the log file once start-up pointed it there.
#include <functional>
#include <string>
#include <string_view>

namespace vexo {

void log_line(std::string_view tag, std::string_view text);

// Text that came from a peer (the service, a page, a file) with CR and LF escaped, so it cannot
// forge log lines of its own.
std::string log_peer(std::string_view text);

// Tests capture the log: while a sink is set, lines go to it instead of standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace vexo
