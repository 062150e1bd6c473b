// Large records a task is done with, freed on a thread of their own: freeing a few hundred thousand small
// allocations takes a noticeable part of a second, which the answer waiting on the task need not wait for.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace runtime {

namespace detail {
struct Releasable {
    virtual ~Releasable() = default;
};
template <typename T>
struct Held final : Releasable {
    explicit Held(T&& held) : object(std::move(held)) {}
    T object;
};
void release_held(std::unique_ptr<Releasable> held);
}  // namespace detail

// Takes `object` over and destroys it later on the release thread, one object after another in the order
// they were handed over. Only for objects whose destruction frees memory and nothing else, to which nothing
// else refers. The release thread is never joined: at exit the system takes back whatever it had not freed.
template <typename T>
requires(!std::is_lvalue_reference_v<T>) void release_later(T&& object) {
    detail::release_held(std::make_unique<detail::Held<T>>(std::move(object)));
}

// Returns once everything handed over so far has been destroyed.
void wait_for_releases();

}  // namespace runtime
