// Native (Linux) check of the portable parsers, built with AddressSanitizer and
// UndefinedBehaviorSanitizer by native_check.sh from the same source files as the DLL.
// It feeds apply_patch and Decompress thousands of hostile inputs derived from a real
// bsdiff patch and a real bzip2 stream, and checks that every refusal writes nothing and
// every success writes exactly the announced new size. Any memory error, overflow or
// other undefined behaviour aborts the program.
//   native_check OLD PATCH COMPRESSED ITERATIONS
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "filters/bspatch.h"
#include "filters/compress.h"
#include "support/patch_integer.h"

namespace webmoat {
namespace {

using test::patch_integer;

// A path that cannot be opened gives an empty string, not an error.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bzip2(const std::string& data) {
  // Room for the input, one percent of it and 1024 bytes more, which exceeds what libbz2 asks for
  // data it cannot shrink. An empty block still gets 1024 bytes for its stream.
  std::vector<char> out(data.size() + data.size() / 100 + 1024);
  unsigned int length = static_cast<unsigned int>(out.size());
  // The C interface takes a pointer to non-const input but does not write through it. length goes
  // in as the room available and comes back as the bytes used, so the string below is cut to it.
  BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                           static_cast<unsigned int>(data.size()), 1, 0, 30);
  return std::string(out.data(), length);
}

constexpr std::int64_t kMax = INT64_MAX;

// One call in four gives a small value from -32 to 31; the others pick from the table of limits
// around zero, the new size and the 32-bit and 64-bit ranges. new_size must stay clear of both
// ends of the 64-bit range, because new_size + 1 and new_size - 1 are computed on every call; the
// callers pass 0 to 39, or 100.
std::int64_t hostile_value(std::mt19937_64& random, std::int64_t new_size) {
  const std::int64_t values[] = {0, 1, -1, 2, new_size, new_size + 1, new_size - 1, kMax, -kMax,
                                 kMax - 1, std::int64_t{1} << 31, (std::int64_t{1} << 31) - 1,
                                 std::int64_t{1} << 62, -(std::int64_t{1} << 62)};
  // The cast comes before the subtraction: in unsigned arithmetic a remainder below 32 would wrap
  // to a huge number.
  if (random() % 4 == 0) return static_cast<std::int64_t>(random() % 64) - 32;
  return values[random() % (sizeof values / sizeof values[0])];
}

// A patch made from random control triples and blocks: valid at first, then often with
// one value made hostile.
std::string structured_patch(std::mt19937_64& random) {
  std::int64_t new_size = static_cast<std::int64_t>(random() % 40);
  std::vector<std::int64_t> values;
  std::string diff, extra;
  // Each round takes add and copy out of what is left, so together the triples cover new_size
  // exactly. With 10 left, add 4 and copy 6 end the loop. values.empty() lets a new_size of 0
  // through once, so there is at least one triple and the modulo by values.size() below never
  // divides by zero.
  for (std::int64_t left = new_size; left > 0 || values.empty();) {
    const std::int64_t add = left ? static_cast<std::int64_t>(random() % (left + 1)) : 0;
    const std::int64_t copy = left - add ? static_cast<std::int64_t>(random() % (left - add + 1)) : 0;
    const std::int64_t step = random() % 2 ? static_cast<std::int64_t>(random() % 64) - 32 : hostile_value(random, new_size);
    values.insert(values.end(), {add, copy, step});
    diff.append(static_cast<std::size_t>(add), static_cast<char>(random()));
    extra.append(static_cast<std::size_t>(copy), static_cast<char>(random()));
    left -= add + copy;
    if (left == 0) break;
  }
  // Two outcomes of six leave the patch as built. Resizing a diff of 5 bytes picks a length from 0
  // to 6, so it may be cut, kept or given one zero byte too many; the extra block gains 0 to 2
  // bytes.
  switch (random() % 6) {
    case 0: values[random() % values.size()] = hostile_value(random, new_size); break;
    case 1: new_size = hostile_value(random, new_size); break;
    case 2: diff.resize(random() % (diff.size() + 2)); break;
    case 3: extra.append(random() % 3, 'x'); break;
    default: break;
  }
  std::string control;
  for (const std::int64_t value : values) control += patch_integer(value);
  // The cut is made before compression and may fall inside a triple, so the parser meets a
  // well-formed bzip2 stream whose content ends early.
  if (random() % 8 == 0) control.resize(random() % (control.size() + 1));
  const std::string c = bzip2(control), d = bzip2(diff), e = bzip2(extra);
  // The header holds the magic and three integers: compressed control length, compressed diff
  // length and new size. The extra block has no length field; it is whatever follows the diff
  // block.
  return "BSDIFF40" + patch_integer(static_cast<std::int64_t>(c.size())) +
         patch_integer(static_cast<std::int64_t>(d.size())) + patch_integer(new_size) + c + d + e;
}

// The real patch with bytes flipped, set, or cut.
std::string mutated(std::mt19937_64& random, std::string bytes) {
  const int changes = 1 + static_cast<int>(random() % 4);
  // Cutting at position 0 empties the string, and the check on empty() then keeps the next round
  // from a modulo by zero.
  for (int i = 0; i < changes && !bytes.empty(); ++i) {
    const std::size_t at = random() % bytes.size();
    switch (random() % 4) {
      case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
      case 1: bytes[at] = static_cast<char>(random()); break;
      case 2: bytes.resize(at); break;
      default:
        // Overwrites one of the three header integers, at offset 8, 16 or 24; the last ends at
        // byte 32, hence the size test. In a bzip2 stream, which main also passes through here,
        // the same offsets are merely eight bytes of data.
        if (bytes.size() >= 32) bytes.replace(8 + 8 * (random() % 3), 8, patch_integer(hostile_value(random, 100)));
    }
  }
  return bytes;
}

// True means the rule held, whether the patch was applied or refused; accepted tells the two
// apart. A refusal must also have recorded its reason in failure.
bool check_patch(const std::string& patch, const std::string& old_data, long& accepted) {
  MemoryStream output;
  FilterFailure failure;
  if (!apply_patch(output, patch, old_data, failure)) return output.size() == 0 && failure.failed();
  ++accepted;
  // The new size is the last header integer, at offset 24. It is read here only after apply_patch
  // has accepted the patch, since a refused one may be shorter than its header.
  const auto* size_bytes = reinterpret_cast<const unsigned char*>(patch.data() + 24);
  return output.size() == static_cast<std::uint64_t>(decode_patch_integer(size_bytes));
}

// Damaged input may still decode, so both results pass and the output is not compared; any other
// code counts as a failure.
bool check_decompress(const std::string& compressed) {
  ViewSource input(compressed);
  Decompress decompress(nullptr, &input);
  const Result result = decompress.run();
  return result == WEBMOAT_OK || result == WEBMOAT_ERROR_DATA;
}

}  // namespace
}  // namespace webmoat

int main(int argc, char** argv) {
  using namespace webmoat;
  if (argc != 5) return 2;
  const std::string old_data = read_file(argv[1]);
  const std::string patch = read_file(argv[2]);
  const std::string compressed = read_file(argv[3]);
  const long iterations = std::stol(argv[4]);

  long accepted = 0;
  // check_patch is also true for a clean refusal, so accepted must be 1 as well. Without that
  // test, a parser that refused everything would pass the whole run.
  if (!check_patch(patch, old_data, accepted) || accepted != 1) {
    std::fprintf(stderr, "the unmodified patch does not apply\n");
    return 1;
  }
  // The fixed seed gives the same inputs on each run of the same build with the same arguments, so
  // a reported iteration can be reached again.
  std::mt19937_64 random(20240601);
  long structured_accepted = 0, mutated_accepted = 0;
  for (long i = 0; i < iterations; ++i) {
    if (!check_patch(structured_patch(random), old_data, structured_accepted) ||
        !check_patch(mutated(random, patch), old_data, mutated_accepted) ||
        !check_decompress(mutated(random, compressed))) {
      std::fprintf(stderr, "iteration %ld: a refusal wrote output or a success has the wrong size\n", i);
      return 1;
    }
  }
  std::printf("%ld iterations: %ld structured and %ld mutated patches applied, the rest refused cleanly\n",
              iterations, structured_accepted, mutated_accepted);
  return 0;
}
