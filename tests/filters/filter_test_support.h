// Helpers for the filter tests: deterministic inputs, sources that misbehave on purpose,
// bzip2 and BSDIFF40 builders that go straight to libbzip2 (not through the filters).
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filters/byte_stream.h"
#include "filters/stream_filter.h"
#include "support/feed_text.h"
#include "support/patch_integer.h"

namespace webmoat::test {

// Pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t count, std::uint32_t seed = 1) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Delivers `good` bytes of zeros, then fails with a read error (failure, no end-of-data).
class BrokenSource final : public ByteSource {
 public:
  explicit BrokenSource(std::size_t good) : left_(good) {}
  bool readable() const override { return !failed_; }
  bool at_end() const override { return false; }
  std::size_t read(void* destination, std::size_t count) override {
    if (failed_) return 0;
    const std::size_t delivered = std::min(count, left_);
    std::memset(destination, 0, delivered);
    left_ -= delivered;
    if (delivered < count) failed_ = true;
    return delivered;
  }

 private:
  std::size_t left_;
  bool failed_ = false;
};

// Runs `last` and returns its result; the output is read with read() in 4096-byte pieces,
// as a file copy would.
inline std::string drain(MemoryStream& stream) {
  std::string bytes;
  char chunk[4096];
  while (!stream.at_end()) {
    const std::size_t got = stream.read(chunk, sizeof chunk);
    bytes.append(chunk, got);
    if (got == 0 && !stream.at_end()) break;
  }
  return bytes;
}

inline std::string bzip2(const std::string& data, int block_size = 9) {
  std::vector<char> out(data.size() + data.size() / 100 + 1024);
  unsigned int length = static_cast<unsigned int>(out.size());
  const int status = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                              static_cast<unsigned int>(data.size()), block_size, 0, 30);
  if (status != BZ_OK) return std::string();
  return std::string(out.data(), length);
}

struct Triple {
  std::int64_t add;
  std::int64_t copy;
  std::int64_t step;
};

inline std::string control_data(const std::vector<Triple>& triples) {
  std::string data;
  for (const Triple& t : triples) data += patch_integer(t.add) + patch_integer(t.copy) + patch_integer(t.step);
  return data;
}

// A BSDIFF40 patch from its decoded parts. The header fields can be overridden to make
// them lie.
struct PatchParts {
  std::string control;  // decoded
  std::string diff;     // decoded
  std::string extra;    // decoded
  std::int64_t new_size = 0;
};

inline std::string header(std::int64_t control_length, std::int64_t diff_length, std::int64_t new_size) {
  return std::string("BSDIFF40", 8) + patch_integer(control_length) + patch_integer(diff_length) +
         patch_integer(new_size);
}

// The header field at `offset` of a patch (plain magnitude; the tests' patches are valid).
inline std::int64_t decode_length(const std::string& patch, std::size_t offset) {
  std::int64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value * 256 + static_cast<unsigned char>(patch[offset + i]);
  return value;
}

inline std::string build_patch(const PatchParts& parts) {
  const std::string control = bzip2(parts.control);
  const std::string diff = bzip2(parts.diff);
  const std::string extra = bzip2(parts.extra);
  return header(static_cast<std::int64_t>(control.size()), static_cast<std::int64_t>(diff.size()), parts.new_size) +
         control + diff + extra;
}

}  // namespace webmoat::test
