// Inputs for the mutation driver: a valid feed text and its feed file, a second text,
// a BSDIFF40 patch between them with its decoded blocks, and the mutations that damage
// them. Everything is made from a seed, so one case can be made again on its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filters/bspatch.h"
#include "reliability/feed_files.h"

namespace webmoat::test {

// splitmix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. bound-1 (0 for a bound of 0).
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// 8-byte patch integers at and around the limits, raw: +-(2^63 - 1) (the largest
// magnitudes sign and magnitude can hold), -0, the 32-bit and 2^31 edges, 2^40.
inline std::string extreme_patch_integer(Random& random, std::int64_t around) {
  constexpr std::int64_t kMax = 0x7FFFFFFFFFFFFFFFll;
  const std::int64_t values[] = {0,         1,          -1,         kMax,          -kMax,           0x7FFFFFFF,
                                 0x80000000, -0x80000000ll, 0xFFFFFFFFll, 0x100000000ll, 1ll << 40,       1ll << 62,
                                 around - 1,   around,       around + 1,   -around,         kPatchSizeLimit, kPatchSizeLimit - 1};
  const std::size_t pick = random.below(std::size(values) + 2);
  if (pick == std::size(values)) return patch_integer(0, true);
  if (pick == std::size(values) + 1) {
    std::string bytes(8, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random.next());
    return bytes;
  }
  return patch_integer(values[pick]);
}

// One damage of `bytes`: bit flips, a byte set, a truncation, an insertion, a deletion,
// a duplicated or moved range, or a length field made large.
inline void mutate_once(std::string& bytes, Random& random) {
  const std::size_t size = bytes.size();
  const std::size_t at = random.below(size + 1);
  switch (random.below(8)) {
    case 0:  // bit flips
      for (std::size_t i = 1 + random.below(8); size > 0 && i > 0; --i)
        bytes[random.below(size)] ^= static_cast<char>(1u << random.below(8));
      break;
    case 1: {  // a byte set to an edge value
      const char edges[] = {'\0', '\x01', '\x7F', '\x80', '\xFF', static_cast<char>(random.next())};
      if (size > 0) bytes[random.below(size)] = edges[random.below(std::size(edges))];
      break;
    }
    case 2:  // truncation
      bytes.resize(random.chance(20) ? random.below(64) : at);
      break;
    case 3: {  // insertion of random bytes
      std::string inserted(1 + random.below(random.chance(10) ? 4096 : 32), '\0');
      for (char& byte : inserted) byte = static_cast<char>(random.next());
      bytes.insert(std::min(at, bytes.size()), inserted);
      break;
    }
    case 4:  // deletion
      if (at < size) bytes.erase(at, 1 + random.below(std::min<std::size_t>(size - at, 256)));
      break;
    case 5: {  // a range copied elsewhere
      if (size == 0) break;
      const std::size_t from = random.below(size);
      const std::string range = bytes.substr(from, 1 + random.below(std::min<std::size_t>(size - from, 512)));
      bytes.insert(std::min(at, bytes.size()), range);
      break;
    }
    case 6: {  // a 4-byte length field made large (both byte orders)
      const std::uint32_t values[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x40000000u, 0u};
      const std::uint32_t value = values[random.below(std::size(values))];
      const bool big_endian = random.chance(50);
      for (int i = 0; i < 4 && at + i < size; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * (big_endian ? 3 - i : i)));
      break;
    }
    default:  // an 8-byte patch integer at an extreme
      if (at + 8 <= size) bytes.replace(at, 8, extreme_patch_integer(random, static_cast<std::int64_t>(size)));
      break;
  }
}

inline void mutate(std::string& bytes, Random& random) {
  for (std::size_t n = 1 + random.below(3); n > 0; --n) mutate_once(bytes, random);
}

inline std::string bzip2_bytes(const std::string& data) {
  ViewSource source(data);
  Compress compress(nullptr, &source);
  return whole_output(compress);
}

// The three decoded blocks of a BSDIFF40 patch and the size it produces.
struct PatchBlocks {
  std::string control;
  std::string diff;
  std::string extra;
  std::int64_t new_size = 0;
};

inline std::string assemble_patch(const PatchBlocks& blocks) {
  const std::string control = bzip2_bytes(blocks.control);
  const std::string diff = bzip2_bytes(blocks.diff);
  return std::string("BSDIFF40", 8) + patch_integer(static_cast<std::int64_t>(control.size())) +
         patch_integer(static_cast<std::int64_t>(diff.size())) + patch_integer(blocks.new_size) +
         control + diff + bzip2_bytes(blocks.extra);
}

// A patch from old_text to new_text made line by line: a new line whose key (the text
// before its tab) is in the old text is added to that old line (diff bytes are the
// differences, a longer rest comes from the extra block); any other line comes from the
// extra block whole. The old position jumps with each triple's step, backwards too.
inline PatchBlocks diff_texts(const std::string& old_text, const std::string& new_text) {
  std::map<std::string, std::size_t> old_lines;  // key -> offset of its line
  for (std::size_t start = 0; start < old_text.size();) {
    const std::size_t end = std::min(old_text.find('\n', start), old_text.size());
    old_lines.emplace(old_text.substr(start, std::min(old_text.find('\t', start), end) - start), start);
    start = end + 1;
  }
  PatchBlocks blocks;
  blocks.new_size = static_cast<std::int64_t>(new_text.size());
  std::int64_t old_position = 0;
  for (std::size_t start = 0; start < new_text.size();) {
    const std::size_t end = std::min(new_text.find('\n', start) + 1, new_text.size());
    const std::string line = new_text.substr(start, end - start);
    const auto match = old_lines.find(line.substr(0, line.find('\t')));
    std::size_t add = 0;
    if (match != old_lines.end()) {
      const std::size_t old_end = std::min(old_text.find('\n', match->second) + 1, old_text.size());
      add = std::min(line.size(), old_end - match->second);
      // The step of the previous triple lands on this old line; before the first line an
      // empty triple does the stepping.
      if (blocks.control.empty()) blocks.control = patch_integer(0) + patch_integer(0) + patch_integer(0);
      blocks.control.replace(blocks.control.size() - 8, 8,
                             patch_integer(static_cast<std::int64_t>(match->second) - old_position));
      for (std::size_t i = 0; i < add; ++i) blocks.diff += static_cast<char>(line[i] - old_text[match->second + i]);
      old_position = static_cast<std::int64_t>(match->second + add);
    }
    blocks.extra += line.substr(add);
    blocks.control += patch_integer(static_cast<std::int64_t>(add)) +
                      patch_integer(static_cast<std::int64_t>(line.size() - add)) + patch_integer(0);
    start = end;
  }
  return blocks;
}

// The second version: some classes changed, lines dropped, added and moved.
inline std::string next_version(const std::string& text, std::uint64_t seed) {
  Random random(seed);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start) + 1, text.size());
    std::string line = text.substr(start, end - start);
    start = end;
    if (random.chance(5)) continue;
    if (random.chance(10) && line.size() > 2) line[line.size() - 2] = static_cast<char>('2' + random.below(3));
    lines.push_back(line);
    if (random.chance(5)) lines.push_back("added" + std::to_string(random.below(100000)) + ".example\t3\n");
  }
  for (std::size_t i = 0; i + 1 < lines.size(); i += 1 + random.below(40)) std::swap(lines[i], lines[i + 1]);
  std::string next;
  for (const std::string& line : lines) next += line;
  return next;
}

}  // namespace webmoat::test
