// Database texts for the tests, the same for the same line count and seed: keys shaped
// like real ones (host and path), repeated now and then, verdicts 2 to 4, so the text
// compresses and patches like the real thing.
#pragma once

#include <cstdint>
#include <string>

namespace webmoat::test {

inline std::string database_text(std::size_t lines, std::uint32_t seed = 1) {
  std::string text;
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < lines; ++i) {
    state = state * 1103515245u + 12345u;
    text += "site" + std::to_string(state % 100000) + ".example/path" + std::to_string(i % 97) + "\t" +
            std::to_string(2 + (state >> 16) % 3) + "\n";
  }
  return text;
}

}  // namespace webmoat::test
