// Running out of memory is an ordinary failure in this library: a feed too large for the
// address space must fail the step that met it, not take the host down. guard_memory
// runs `work` and, when an allocation fails (std::bad_alloc) or a size passes what a
// container can hold (std::length_error), answers `failure` instead: a value of work's
// result type, or a function that gives one (for a failure that must also record
// itself). Every other exception passes on. Any thread.
//
// Each failure met is also counted. A failure code alone cannot tell a feed that does
// not decode from one that this process had no room to decode; the feed store compares
// the count before and after a read, so that it never throws a feed away for want of
// memory. Places that meet a shortage without an exception (libbzip2's BZ_MEM_ERROR)
// count it with note_memory_shortage. A platform service that fails by itself (the
// cryptographic provider that does not load, a key it does not take) says no more about
// the data than a shortage does: note_service_failure counts it beside them, and a
// PlatformFailureMark taken before a step tells whether either was met since.
// Portable (no platform header): the parsers that build natively use it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace webmoat {

inline std::atomic<std::uint32_t> g_memory_shortages{0};

inline void note_memory_shortage() noexcept { g_memory_shortages.fetch_add(1, std::memory_order_relaxed); }
inline std::uint32_t memory_shortages() noexcept { return g_memory_shortages.load(std::memory_order_relaxed); }

inline std::atomic<std::uint32_t> g_service_failures{0};

inline void note_service_failure() noexcept { g_service_failures.fetch_add(1, std::memory_order_relaxed); }

// The counts are of the whole process: a failure on another thread meanwhile also
// counts, which only ever keeps data that might have been discarded.
class PlatformFailureMark {
 public:
  PlatformFailureMark() noexcept : count_(count()) {}
  // Whether a shortage or a service failure was met since the mark was taken.
  bool met() const noexcept { return count() != count_; }

 private:
  static std::uint32_t count() noexcept {
    return memory_shortages() + g_service_failures.load(std::memory_order_relaxed);
  }
  std::uint32_t count_;
};

template <typename Failure, typename Work>
auto guard_memory(Failure failure, Work work) -> decltype(work()) {
  using Answer = decltype(work());
  const auto fail = [&]() -> Answer {
    note_memory_shortage();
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
