// Running out of memory is an ordinary failure in this library: a feed too large for the
// address space must fail the step that met it, not take the host down. guard_memory
// runs `work` and, when an allocation fails (std::bad_alloc) or a size passes what a
// container can hold (std::length_error), answers `failure` instead: a value of work's
// result type, or a function that gives one (for a failure that must also record
// itself). Every other exception passes on. Any thread.
// Portable (no platform header): the parsers that build natively use it too.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>

namespace webmoat {

template <typename Failure, typename Work>
auto guard_memory(Failure failure, Work work) -> decltype(work()) {
  using Answer = decltype(work());
  const auto fail = [&]() -> Answer {
    if constexpr (std::is_invocable_v<Failure>) {
      return failure();
    } else {
      return static_cast<Answer>(failure);
    }
  };
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return fail();
  } catch (const std::length_error&) {
    return fail();
  }
}

}  // namespace webmoat
