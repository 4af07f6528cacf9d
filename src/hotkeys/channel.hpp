#pragma once
// A bounded channel between the key engine and its plain threads. Sending never waits: a full or
// closed channel drops the message, so the raw-input thread can never stall behind a receiver.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "hotkeys/types.hpp"

namespace vexo::hotkeys {

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the message was dropped (full or closed).
    bool try_send(T message) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.size() >= capacity_) return false;
            queue_.push_back(std::move(message));
        }
        cv_.notify_one();
        return true;
    }

    // Waits for the next message; none once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        T message = std::move(queue_.front());
        queue_.pop_front();
        return message;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// The message on both channels of the engine.
struct KeyMsg {
    struct Key {
        KeyEvent event;
        bool down = false;
    };
    struct Mask {};
    std::variant<Key, FiredAction, Mask> body;
};

inline constexpr std::size_t kKeyChannelCapacity = 256;

}  // namespace vexo::hotkeys
