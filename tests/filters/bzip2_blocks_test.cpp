// Block-by-block bzip2 coding on several threads: it must give the sequential filters'
// bytes exactly, or decline so that the sequential filters run.
#include "filters/bzip2_blocks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_guard.h"
#include "core/private_heap.h"
#include "filter_test_support.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"
#include "filters/compress.h"

namespace webmoat {
namespace {

using test::database_text;
using test::random_bytes;

constexpr std::size_t kRequest = 4096;     // what Compress reads at a time
constexpr std::size_t kBlockSymbols = 499981;  // a block of block size 5 ends here

// The sequential reference: Compress reading from a source that is not in memory.
std::string compress_sequentially(const std::string& plain) {
  ViewSource input(plain);
  Compress compress(nullptr, &input);
  EXPECT_EQ(compress.run(), WEBMOAT_OK);
  return test::drain(compress.output());
}

std::string decompress_sequentially(const std::string& compressed) {
  ViewSource input(compressed);
  Decompress decompress(nullptr, &input);
  EXPECT_EQ(decompress.run(), WEBMOAT_OK);
  return test::drain(decompress.output());
}

// Block magics at every bit position: only for small streams.
std::size_t count_blocks(const std::string& compressed) {
  std::size_t blocks = 0;
  for (std::uint64_t bit = 32; bit + 48 <= 8 * compressed.size(); ++bit) {
    blocks += bzip2_bits::read(compressed, bit, 48) == bzip2_bits::kBlockMagic;
  }
  return blocks;
}

// Two bytes taking turns make one run-length symbol each, so the first block ends at
// the byte with index kBlockSymbols, the second kBlockSymbols bytes later. A prefix of
// `units` runs of 254 'c' and a 'd' (6 symbols for 255 bytes) moves both ends by 249
// bytes per unit.
std::string alternating(std::size_t length, std::size_t units = 0) {
  std::string text;
  for (std::size_t u = 0; u < units; ++u) text += std::string(254, 'c') + 'd';
  for (std::size_t i = 0; text.size() < length; ++i) text += i % 2 ? 'b' : 'a';
  text.resize(length);
  return text;
}

// Short runs of four letters (runs of 1 to 4 bytes code differently) and now and then
// a run longer than 255 bytes, which the run-length stage cuts at 255.
std::string with_runs(std::size_t length) {
  std::string text;
  std::uint32_t state = 7;
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    const std::size_t run = (state >> 20) % 1024 == 0 ? 200 + (state >> 8) % 400 : 1;
    text.append(run, static_cast<char>('a' + (state >> 16) % 4));
  }
  text.resize(length);
  return text;
}

// A run of 600 bytes whose 256th byte (where the run-length stage cuts it) ends the
// first block: the second block starts inside the run.
std::string run_across_block_end() {
  std::string text = alternating(kBlockSymbols - 3);
  text += std::string(600, 'c');
  return text + alternating(100000);
}

std::vector<std::string_view> split(const std::string& text, std::size_t piece) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(std::string_view(text).substr(at, piece));
  return pieces;
}

struct EncodeCase {
  const char* name;
  std::string plain;
  std::size_t sequential_blocks;  // 0: not counted (a large stream)
};

TEST(Bzip2Blocks, EncodeGivesCompressBytesExactly) {
  // The second block's end falls at byte 2 * kBlockSymbols: the text's last byte, the
  // one before it, or the one after it. A last byte that fills a block stays in it when
  // it goes in with BZ_FINISH, and opens a block of its own when the text is a whole
  // number of requests (it went in with BZ_RUN). 2893 of the 249-byte moves later the
  // second end is the last byte of a text of 1,720,320 = 420 * 4096 bytes.
  const std::size_t edge = 2 * kBlockSymbols + 1;
  const EncodeCase cases[] = {
      {"database text of several blocks", database_text(60000), 0},
      {"runs of every length", with_runs(3000000), 0},
      {"a block ends inside a run", run_across_block_end(), 2},
      {"second block ends before the last byte", alternating(edge - 1), 2},
      {"second block ends at the last byte, BZ_FINISH", alternating(edge), 2},
      {"a third block of the last two bytes", alternating(edge + 1), 3},
      {"second block ends at the last byte, BZ_RUN", alternating(edge + 2893 * 249, 2893), 3},
  };
  ASSERT_EQ((edge + 2893 * 249) % kRequest, 0u);
  for (const EncodeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string expected = compress_sequentially(row.plain);
    if (row.sequential_blocks != 0) {
      EXPECT_EQ(count_blocks(expected), row.sequential_blocks);
    }
    const struct {
      unsigned threads;
      std::size_t piece;
    } runs[] = {{1, row.plain.size()}, {3, 65536}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.threads << " threads, pieces of " << run.piece);
      std::string encoded;
      ASSERT_TRUE(encode_bzip2_blocks(split(row.plain, run.piece), kRequest, run.threads, encoded));
      EXPECT_TRUE(encoded == expected);
    }
  }
}

// The stream goes to the sink in order while later blocks encode: its parts, joined,
// are Compress's bytes; a sink that refuses a part stops the encoding and is not called
// again.
TEST(Bzip2Blocks, EncodeHandsTheStreamOnAsItIsJoined) {
  const std::string plain = database_text(60000);
  const std::string expected = compress_sequentially(plain);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> parts;
    const EncodedBytes keep = [&](std::string&& part) {
      parts.push_back(std::move(part));
      return true;
    };
    ASSERT_TRUE(encode_bzip2_blocks(split(plain, 65536), kRequest, threads, keep));
    EXPECT_GT(parts.size(), 2u);  // one part a block, and the trailer
    std::string joined;
    for (const std::string& part : parts) joined += part;
    EXPECT_TRUE(joined == expected);

    std::size_t calls = 0;
    const EncodedBytes refuse_second = [&](std::string&&) { return ++calls < 2; };
    EXPECT_FALSE(encode_bzip2_blocks(split(plain, 65536), kRequest, threads, refuse_second));
    EXPECT_EQ(calls, 2u);
  }
}

TEST(Bzip2Blocks, EncodeOfOneBlockAndOfNothing) {
  for (const std::string& plain : {database_text(1000), std::string("x")}) {
    SCOPED_TRACE(plain.size());
    std::string encoded;
    ASSERT_TRUE(encode_bzip2_blocks(split(plain, 100), kRequest, 2, encoded));
    EXPECT_TRUE(encoded == compress_sequentially(plain));
  }
  std::string encoded;
  EXPECT_FALSE(encode_bzip2_blocks({}, kRequest, 2, encoded));  // no block: Compress writes it
}

// A whole stream decoded at once on the calling thread, whatever its number of blocks:
// its text in one piece, or nothing at all when the stream is damaged or cut short or
// its text would pass the limit (libbzip2 then decides).
TEST(Bzip2Blocks, DecodeAtOnceGivesTheWholeTextOrNothing) {
  std::string zero_runs(3000000, '\0');  // one block: a patch's difference block
  for (std::size_t i = 0; i < zero_runs.size(); i += 100003) zero_runs[i] = 'x';
  for (const std::string& plain : {zero_runs, database_text(60000)}) {
    const std::string compressed = compress_sequentially(plain);
    SCOPED_TRACE(testing::Message() << plain.size() << " bytes in " << count_blocks(compressed) << " blocks");
    MemoryStream out;
    ASSERT_TRUE(decode_bzip2_stream_at_once(compressed + "after the stream", plain.size(), out));
    EXPECT_EQ(out.pieces().size(), count_blocks(compressed));
    EXPECT_TRUE(test::drain(out) == plain);

    std::string damaged = compressed;
    damaged[damaged.size() / 2] ^= 0x10;
    const struct {
      const char* name;
      std::string stream;
      std::uint64_t limit;
    } refused[] = {
        {"one byte over the limit", compressed, plain.size() - 1},
        {"a damaged byte", damaged, plain.size()},
        {"cut before the trailer", compressed.substr(0, compressed.size() - 6), plain.size()},
    };
    for (const auto& row : refused) {
      SCOPED_TRACE(row.name);
      MemoryStream nothing;
      EXPECT_FALSE(decode_bzip2_stream_at_once(row.stream, row.limit, nothing));
      EXPECT_EQ(nothing.size(), 0u);
    }
  }
}

TEST(Bzip2Blocks, DecodeGivesTheTextOnePiecePerBlock) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    MemoryStream out;
    ASSERT_TRUE(decode_bzip2_blocks(compressed, out, threads));
    EXPECT_GE(out.pieces().size(), plain.size() / 500000);
    EXPECT_EQ(test::drain(out), plain);
  }
  // Only the first stream counts; what follows it is not read.
  MemoryStream out;
  ASSERT_TRUE(decode_bzip2_blocks(compressed + compressed.substr(0, 1000), out, 2));
  EXPECT_EQ(test::drain(out), plain);
}

// The caller's scratch memory: the block decoder on any number of threads and the
// sequential decoder take their working memory from it and give all of it back, and a
// scratch that runs dry fails as a shortage of memory does.
struct CountingScratch {
  PrivateHeap heap;
  std::atomic<long> live{0};
  std::atomic<long> taken{0};
  std::atomic<long> refuse_after{-1};  // blocks handed out before null; -1: never null

  Bzip2Memory memory() {
    return Bzip2Memory{
        [](void* self, int items, int size) -> void* {
          auto& scratch = *static_cast<CountingScratch*>(self);
          if (scratch.refuse_after >= 0 && scratch.taken >= scratch.refuse_after) return nullptr;
          ++scratch.taken;
          ++scratch.live;
          return scratch.heap.allocate(static_cast<std::size_t>(items) * size);
        },
        [](void* self, void* block) {
          auto& scratch = *static_cast<CountingScratch*>(self);
          --scratch.live;
          scratch.heap.release(block);
        },
        this};
  }
};

TEST(Bzip2Blocks, DecodersTakeTheirScratchFromTheCaller) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  struct Row {
    const char* name;
    unsigned threads;  // 0: the sequential decoder
    long refuse_after;
    bool decodes;
  };
  const Row rows[] = {
      {"sequential", 0, -1, true},
      {"blocks, one thread", 1, -1, true},
      {"blocks, three threads", 3, -1, true},
      {"sequential, scratch runs dry", 0, 1, false},
      {"blocks, scratch runs dry", 3, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingScratch scratch;
    ASSERT_TRUE(scratch.heap.valid());
    scratch.refuse_after = row.refuse_after;
    const Bzip2Memory memory = scratch.memory();
    const std::uint32_t shortages = memory_shortages();
    MemoryStream out;
    bool decoded = false;
    if (row.threads == 0) {
      ViewSource input(compressed);
      FilterFailure failure;
      decoded = decode_bzip2_stream(input, out, kRequest, failure, kMaxDecodedSize, &memory);
    } else {
      decoded = decode_bzip2_blocks(compressed, out, row.threads, nullptr, &memory);
    }
    EXPECT_EQ(decoded, row.decodes);
    if (decoded) {
      EXPECT_EQ(test::drain(out), plain);
    }
    if (!row.decodes) {
      EXPECT_GT(memory_shortages(), shortages);
    }
    EXPECT_GT(scratch.taken.load(), 0);
    EXPECT_EQ(scratch.live.load(), 0);  // every block given back
    EXPECT_EQ(scratch.heap.live_bytes(), 0u);
  }
}

// An observer sees every block, in order, as the very bytes that become the output's
// pieces, on the calling thread.
TEST(Bzip2Blocks, ObserverSeesEachBlockInOrder) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::string_view> seen;
    std::size_t announced = 0;
    const DWORD caller = GetCurrentThreadId();
    bool other_thread = false;
    const BlockObserver observer = [&](std::string_view block, std::size_t blocks) {
      seen.push_back(block);
      announced = blocks;
      other_thread |= GetCurrentThreadId() != caller;
    };
    MemoryStream out;
    ASSERT_TRUE(decode_bzip2_blocks(compressed, out, threads, observer));
    const std::vector<std::string_view> pieces = out.pieces();
    ASSERT_EQ(seen.size(), pieces.size());
    EXPECT_EQ(announced, pieces.size());
    EXPECT_FALSE(other_thread);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(seen[i].data(), pieces[i].data());
      EXPECT_EQ(seen[i].size(), pieces[i].size());
    }
  }
}

// A worker sees each block once, numbered, before the observer does, on any of the
// threads: the blocks it saw are the whole text, in their numbers' order. With
// kRelease, a block it answers true for goes at once, and the observer sees it empty.
TEST(Bzip2Blocks, WorkerSeesEachBlockBeforeTheObserver) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 4u}) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, release " << release);
      std::mutex mutex;
      std::vector<std::string> worked;  // by number
      std::vector<int> times;
      std::size_t announced = 0, observed = 0, early = 0, empty = 0;
      const BlockWorker worker = [&](std::string_view block, std::size_t index, std::size_t blocks) {
        std::lock_guard<std::mutex> guard(mutex);
        announced = blocks;
        if (worked.size() <= index) worked.resize(index + 1), times.resize(index + 1);
        worked[index] = std::string(block);
        ++times[index];
        return release && index % 2 == 1;  // the odd blocks may go
      };
      const BlockObserver observer = [&](std::string_view block, std::size_t) {
        std::lock_guard<std::mutex> guard(mutex);
        if (block.empty()) {
          ++empty;
          if (observed % 2 == 0 || !release) ++early;
        } else if (observed >= worked.size() || worked[observed] != block) {
          ++early;
        }
        ++observed;
      };
      MemoryStream out;
      ASSERT_TRUE(decode_bzip2_blocks(compressed, out, threads, observer, nullptr, nullptr, ObservedBlocks::kRelease,
                                      worker));
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(early, 0u) << "the observer saw a block before the worker, or one that should have stayed";
      EXPECT_EQ(observed, announced);
      EXPECT_EQ(empty, release ? announced / 2 : 0u);
      ASSERT_EQ(worked.size(), announced);
      std::string joined;
      for (std::size_t i = 0; i < worked.size(); ++i) {
        EXPECT_EQ(times[i], 1) << i;
        joined += worked[i];
      }
      EXPECT_TRUE(joined == plain);
    }
  }
}

struct DeclineCase {
  const char* name;
  std::string compressed;
};

TEST(Bzip2Blocks, DecodeDeclinesWhatTheSequentialDecoderMustJudge) {
  const std::string good = compress_sequentially(database_text(60000));
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  std::string bad_trailer_crc = good;
  bad_trailer_crc[good.size() - 2] ^= 0x01;
  const DeclineCase cases[] = {
      {"truncated", good.substr(0, good.size() - 20)},
      {"a damaged block", flipped},
      {"a damaged combined CRC", bad_trailer_crc},
      {"not bzip2", "BZx5" + good.substr(4)},
      {"a single block", compress_sequentially(database_text(100))},
      {"empty", ""},
  };
  for (const DeclineCase& row : cases) {
    SCOPED_TRACE(row.name);
    MemoryStream out;
    EXPECT_FALSE(decode_bzip2_blocks(row.compressed, out, 2));
    EXPECT_EQ(out.size(), 0u);
  }
}

// Through the filters, with in-memory inputs as the feed chains have them: the same
// bytes as from a source that is not in memory, also when the text arrives in pieces.
TEST(Bzip2Blocks, FiltersOnMemoryInputsMatchTheSequentialFilters) {
  const std::string plain = database_text(80000);
  const std::string expected = compress_sequentially(plain);
  MemoryStream text;
  for (const std::string_view piece : split(plain, 100000)) ASSERT_TRUE(text.write(piece.data(), piece.size()));
  Compress compress(nullptr, &text);
  Decompress decompress(&compress, nullptr);
  ASSERT_EQ(decompress.run(), WEBMOAT_OK);
  EXPECT_TRUE(test::drain(compress.output()) == expected);
  EXPECT_TRUE(test::drain(decompress.output()) == plain);

  std::string damaged = expected;
  damaged[expected.size() / 3] ^= 0x04;
  MemoryStream damaged_input;
  ASSERT_TRUE(damaged_input.adopt(std::string(damaged)));
  Decompress refused(nullptr, &damaged_input);
  EXPECT_EQ(refused.run(), WEBMOAT_ERROR_DATA);  // the sequential decoder's verdict
  EXPECT_EQ(decompress_sequentially(expected), plain);
}

// A host may call the library from its own DllMain, under the loader lock that every
// new thread must take before it runs: the coders must then finish on the calling
// thread alone instead of waiting for helpers that cannot begin.
DWORD WINAPI load_probe(void* path) {
  return LoadLibraryW(static_cast<const wchar_t*>(path)) != nullptr ? 0 : 1;
}

TEST(Bzip2Blocks, CodersFinishUnderTheLoaderLock) {
  wchar_t binary[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"WEBMOAT_BINARY_DIR", binary, MAX_PATH), 0u);
  const std::wstring path = L"Z:" + std::wstring(binary) + L"/tests/filters/loader_lock_probe.dll";
  HANDLE loader = CreateThread(nullptr, 0, load_probe, const_cast<wchar_t*>(path.c_str()), 0, nullptr);
  ASSERT_NE(loader, nullptr);
  if (WaitForSingleObject(loader, 120000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the coders wait for helpers under the loader lock";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);  // the loader lock stays taken: nothing else can end
  }
  DWORD loaded = 1;
  GetExitCodeThread(loader, &loaded);
  CloseHandle(loader);
  ASSERT_EQ(loaded, 0u);
  HMODULE probe = GetModuleHandleW(L"loader_lock_probe.dll");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(*reinterpret_cast<int*>(GetProcAddress(probe, "probe_result")), 0);
  FreeLibrary(probe);
}

}  // namespace
}  // namespace webmoat
