#include "base/log.hpp"

#include <unistd.h>

#include <mutex>

namespace vexo {
namespace {

std::mutex& log_lock() {
    static std::mutex m;
    return m;
}

LogSink& log_sink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';
    std::lock_guard guard(log_lock());
    if (log_sink()) {
        log_sink()(line);
        return;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

std::string log_peer(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void set_log_sink(LogSink sink) {
    std::lock_guard guard(log_lock());
    log_sink() = std::move(sink);
}

}  // namespace vexo
