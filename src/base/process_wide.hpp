#pragma once
// An object the whole process reaches (the person's preferences, the values start-up records, the
// follow-up hooks, the secrets kept for this run only): every subsystem reads it, so it is not
// handed around. One is installed at a time; a reader takes the installed one and keeps it alive
// for as long as it uses it. The slot is made on first use and never destroyed, so a thread that
// reaches it while the process exits still finds it.
//
// The program installs its own where start-up makes it (the preferences once settings.json is
// read); before that the slot holds a fresh `T`. A test installs fresh ones for its own scope
// (tests/support/process_scope.hpp), which puts back the ones it replaced.
#include <memory>
#include <mutex>
#include <utility>

namespace vexo {

template <typename T>
class ProcessWide {
public:
    ProcessWide() : current_(std::make_shared<T>()) {}
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    std::shared_ptr<T> get() const {
        std::lock_guard guard(mutex_);
        return current_;
    }
    // Answers the one it replaced.
    std::shared_ptr<T> install(std::shared_ptr<T> next) {
        std::lock_guard guard(mutex_);
        std::swap(current_, next);
        return next;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> current_;
};

}  // namespace vexo
