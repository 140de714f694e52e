#include "core/word_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace webmoat {
namespace {

// The marks a byte at a time, for comparison.
template <typename Word>
Word marks_by_byte(Word x) {
  Word marks = 0;
  for (unsigned i = 0; i < sizeof(Word); ++i) {
    if (((x >> (8 * i)) & 0xFF) == 0) marks |= Word{0x80} << (8 * i);
  }
  return marks;
}

template <typename Word>
void check_words() {
  // Words where a borrow could reach the next byte (a zero byte below a one or a 0x80)
  // and every byte value in every position, among random other bytes.
  std::mt19937_64 random(7);
  const Word borrows[] = {Word{0x0100}, Word{0x8000}, Word{0x0180}, static_cast<Word>(~Word{0} << 8),
                          Word{1}, Word{0}, static_cast<Word>(~Word{0})};
  for (const Word x : borrows) {
    EXPECT_EQ(zero_byte_marks(x), marks_by_byte(x)) << std::hex << x;
    EXPECT_EQ(has_zero_byte(x), marks_by_byte(x) != 0) << std::hex << x;
  }
  for (unsigned position = 0; position < sizeof(Word); ++position) {
    for (unsigned value = 0; value < 256; ++value) {
      const Word x = static_cast<Word>((static_cast<Word>(random()) | Word{~Word{0} / 0xFF}) &
                                       ~(Word{0xFF} << (8 * position))) |
                     (Word(value) << (8 * position));
      ASSERT_EQ(zero_byte_marks(x), marks_by_byte(x)) << std::hex << x;
      ASSERT_EQ(has_zero_byte(x), marks_by_byte(x) != 0) << std::hex << x;
    }
  }
  for (int i = 0; i < 100000; ++i) {
    Word x = static_cast<Word>(random());
    x &= static_cast<Word>(random()) & static_cast<Word>(random());  // a bit in four set: many zero bytes
    ASSERT_EQ(zero_byte_marks(x), marks_by_byte(x)) << std::hex << x;
    ASSERT_EQ(has_zero_byte(x), marks_by_byte(x) != 0) << std::hex << x;
  }
}

TEST(WordBytesTest, MarksExactlyTheZeroBytesOfEveryWordSize) {
  check_words<std::uint32_t>();
  check_words<std::uint64_t>();
}

}  // namespace
}  // namespace webmoat
