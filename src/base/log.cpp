/*
 * Formats each log line and writes it to the sink or standard error under one global lock. Lines
 * of threads marked by log_hand_off_this_thread instead queue in a bounded HandOff, whose detached
 * writer thread drains them in batches. log_flush waits until the queue is empty and no batch is
 * being written. set_log_sink flushes first, so queued lines reach the old destination before the
 * switch.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/unicode.hpp"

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

void write_now(std::string_view line) {
    std::lock_guard guard(log_lock());
    if (log_sink()) {
        log_sink()(line);
        return;
    }
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        // A failed or zero-length write drops the rest of the line rather than loop.
        if (n <= 0) break;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

// Lines of handed-off threads wait here for the writer thread. Bounded: a thread that outruns
// the disk by this many lines waits for room rather than lose or reorder its lines.
class HandOff {
public:
    static HandOff& instance() {
        // Never destroyed: the writer may still run while static objects are torn down.
        static HandOff* one = new HandOff;
        return *one;
    }

    void push(std::string line) {
        std::unique_lock guard(lock_);
        // Blocks the logging thread while 4096 lines wait, so none are dropped.
        room_.wait(guard, [&] { return queue_.size() < capacity; });
        queue_.push_back(std::move(line));
        if (!writer_started_) {
            writer_started_ = true;
            // Started on the first push, so a program that never hands off never starts the
            // writer.
            std::thread([this] { drain(); }).detach();
        }
        work_.notify_one();
    }

    void flush() {
        std::unique_lock guard(lock_);
        room_.wait(guard, [&] { return queue_.empty() && !writing_; });
    }

private:
    static constexpr std::size_t capacity = 4096;

    void drain() {
        std::unique_lock guard(lock_);
        for (;;) {
            work_.wait(guard, [&] { return !queue_.empty(); });
            std::deque<std::string> batch;
            // Taking the whole queue frees room for pushers while the batch is written without the
            // lock.
            batch.swap(queue_);
            // Keeps flush waiting until the swapped-out batch, no longer in queue_, is written.
            writing_ = true;
            room_.notify_all();
            guard.unlock();
            for (const auto& line : batch) write_now(line);
            guard.lock();
            writing_ = false;
            room_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable work_, room_;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool writer_started_ = false;
};

// Per thread, so only threads that called log_hand_off_this_thread go through HandOff.
thread_local bool handed_off = false;

}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    line += '\n';
    if (handed_off) {
        HandOff::instance().push(std::move(line));
        return;
    }
    write_now(line);
}

void log_hand_off_this_thread() { handed_off = true; }

void log_flush() { HandOff::instance().flush(); }

std::string log_peer(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t cp = decode_utf8(text, pos);
        if (cp == U'\r') out += "\\r";
        else if (cp == U'\n') out += "\\n";
        else if (cp == 0xFFFD && pos == at + 1) {
            // A byte that is not part of valid UTF-8: the log stays valid UTF-8 throughout.
            const auto byte = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else out.append(text.substr(at, pos - at));
    }
    return out;
}

void set_log_sink(LogSink sink) {
    log_flush();
    std::lock_guard guard(log_lock());
    log_sink() = std::move(sink);
}

}  // namespace vexo
