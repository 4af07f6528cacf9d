#pragma once
// A share of a part another part cannot be made without. It has no empty state: a ports struct
// with a `Needed` member does not compile when the member is left out, and an empty share handed
// in stops the program where the part is made instead of at its first use.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vexo {

template <typename T>
class Needed {
public:
    Needed() = delete;
    template <typename U>
    Needed(std::shared_ptr<U> part) : part_(std::move(part)) {  // NOLINT: taken as a shared_ptr
        if (!part_) {
            std::fputs("a part was made without a part it needs\n", stderr);
            std::abort();
        }
    }

    T* operator->() const { return part_.get(); }
    T& operator*() const { return *part_; }
    T* get() const { return part_.get(); }
    operator const std::shared_ptr<T>&() const { return part_; }  // NOLINT: handed on as a share

private:
    std::shared_ptr<T> part_;
};

}  // namespace vexo
