#include "core/memory_guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace webmoat {
namespace {

TEST(GuardMemory, MemoryFailuresBecomeTheFailureAndNothingElseDoes) {
  EXPECT_EQ(guard_memory(-1, [] { return 7; }), 7);
  EXPECT_EQ(guard_memory(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(guard_memory(-1, []() -> int { throw std::bad_array_new_length(); }), -1);
  const auto too_long = [] {
    std::string text;
    text.append(text.max_size() + 1, 'x');  // throws std::length_error
    return 0;
  };
  EXPECT_EQ(guard_memory(-1, too_long), -1);

  int recorded = 0;
  const auto record = [&] {
    ++recorded;
    return false;
  };
  EXPECT_FALSE(guard_memory(record, []() -> bool { throw std::bad_alloc(); }));
  EXPECT_TRUE(guard_memory(record, [] { return true; }));
  EXPECT_EQ(recorded, 1);

  // A conversion error or any other fault is not a memory failure: it goes on up.
  EXPECT_THROW(guard_memory(-1, []() -> int { throw std::system_error(87, std::system_category()); }),
               std::system_error);
  EXPECT_THROW(guard_memory(-1, []() -> int { throw std::out_of_range("x"); }), std::out_of_range);
}

}  // namespace
}  // namespace webmoat
