// A callable that owns what it calls and can only be moved, for thread
// bodies and agent entries that capture move-only state (a run lock, a
// worker thread). Every standard library the project builds against lacks
// std::move_only_function in one of its configurations (the fuzz build's
// libc++), so this small wrapper stands in for it everywhere.
//
// Guarantees: an empty wrapper tests false; calling one is the caller's
// fault (as with std::move_only_function) and is checked in debug builds.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvek {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}

    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& f) {
        using Stored = std::decay_t<F>;
        if constexpr (std::is_pointer_v<Stored> || std::is_member_pointer_v<Stored>) {
            if (f == nullptr) return;
        }
        impl_ = std::make_unique<Holder<Stored>>(std::forward<F>(f));
    }

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    UniqueFunction& operator=(std::nullptr_t) noexcept {
        impl_.reset();
        return *this;
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    R operator()(Args... args) {
        assert(impl_);
        return impl_->call(std::forward<Args>(args)...);
    }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Holder final : Callable {
        template <class G>
        explicit Holder(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Callable> impl_;
};

}  // namespace tolvek
