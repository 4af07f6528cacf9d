#pragma once
// A share of a part another part cannot be made without. It has no empty state: a ports struct
// with a `Needed` member does not compile when the member is left out, and an empty share handed
// in stops the program where the part is made instead of at its first use.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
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

// A call another part cannot do without, as `Needed` is for a share: made only from a callable, so
// a ports struct with a `NeededCall` member does not compile when the member is left out, and an
// empty function handed in stops the program where the struct is made.
template <typename Signature>
class NeededCall;

template <typename R, typename... Args>
class NeededCall<R(Args...)> {
public:
    NeededCall() = delete;
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, NeededCall> && std::is_invocable_r_v<R, F&, Args...>)
    NeededCall(F call) : call_(std::move(call)) {  // NOLINT: taken as any callable
        if (!call_) {
            std::fputs("a part was made without a call it needs\n", stderr);
            std::abort();
        }
    }

    R operator()(Args... args) const { return call_(std::forward<Args>(args)...); }

private:
    std::function<R(Args...)> call_;
};

}  // namespace vexo
