// Block-by-block bzip2 decoding on several threads: it must give the sequential
// decoder's text exactly, or decline so that the sequential decoder runs.
#include "filters/bzip2_parallel_decoder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2_test_support.h"
#include "core/memory_guard.h"
#include "core/private_heap.h"
#include "core/text_sink.h"
#include "filter_test_support.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

using test::compress_sequentially;
using test::count_blocks;
using test::database_text;
using test::kRequest;

// A whole stream decoded at once on the calling thread, whatever its number of blocks:
// its text in one piece, or nothing at all when the stream is damaged or cut short or
// its text would pass the limit (libbzip2 then decides).
TEST(Bzip2ParallelDecoder, DecodeAtOnceGivesTheWholeTextOrNothing) {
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

TEST(Bzip2ParallelDecoder, DecodeGivesTheTextOnePiecePerBlock) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    MemoryStream out;
    ASSERT_TRUE(decode_bzip2_blocks(compressed, out, {threads}));
    EXPECT_GE(out.pieces().size(), plain.size() / 500000);
    EXPECT_EQ(test::drain(out), plain);
  }
  // Only the first stream counts; what follows it is not read.
  MemoryStream out;
  ASSERT_TRUE(decode_bzip2_blocks(compressed + compressed.substr(0, 1000), out, {2}));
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

TEST(Bzip2ParallelDecoder, DecodersTakeTheirScratchFromTheCaller) {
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
      decoded = decode_bzip2_blocks(compressed, out, {row.threads, nullptr, DecodedBlocks::kKeep, &memory});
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

// A sink of two callables; take() keeps nothing unless told to.
struct CallSink final : TextSink {
  std::function<bool(std::string_view, std::size_t, std::size_t)> on_take;
  std::function<void(std::string_view, std::size_t, std::size_t)> on_join;

  bool take(std::string_view block, std::size_t index, std::size_t blocks) noexcept override {
    return on_take ? on_take(block, index, blocks) : false;
  }
  void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept override {
    on_join(block, index, blocks);
  }
  bool failed() const noexcept override { return false; }
};

// join() sees every block, numbered in order, as the very bytes that become the output's
// pieces, on the calling thread.
TEST(Bzip2ParallelDecoder, SinkJoinsEachBlockInOrder) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::vector<std::string_view> seen;
    std::size_t announced = 0;
    bool out_of_order = false;
    const DWORD caller = GetCurrentThreadId();
    bool other_thread = false;
    CallSink sink;
    sink.on_join = [&](std::string_view block, std::size_t index, std::size_t blocks) {
      out_of_order |= index != seen.size();
      seen.push_back(block);
      announced = blocks;
      other_thread |= GetCurrentThreadId() != caller;
    };
    MemoryStream out;
    ASSERT_TRUE(decode_bzip2_blocks(compressed, out, {threads, &sink}));
    const std::vector<std::string_view> pieces = out.pieces();
    ASSERT_EQ(seen.size(), pieces.size());
    EXPECT_EQ(announced, pieces.size());
    EXPECT_FALSE(out_of_order);
    EXPECT_FALSE(other_thread);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(seen[i].data(), pieces[i].data());
      EXPECT_EQ(seen[i].size(), pieces[i].size());
    }
  }
}

// take() sees each block once, numbered, before join() does, on any of the threads: the
// blocks it saw are the whole text, in their numbers' order. With kRelease, a block it
// answers true for goes at once, and join() sees it empty.
TEST(Bzip2ParallelDecoder, SinkTakesEachBlockBeforeItJoins) {
  const std::string plain = database_text(60000);
  const std::string compressed = compress_sequentially(plain);
  for (const unsigned threads : {1u, 4u}) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, release " << release);
      std::mutex mutex;
      std::vector<std::string> taken;  // by number
      std::vector<int> times;
      std::size_t announced = 0, joined_blocks = 0, early = 0, empty = 0;
      CallSink sink;
      sink.on_take = [&](std::string_view block, std::size_t index, std::size_t blocks) {
        std::lock_guard<std::mutex> guard(mutex);
        announced = blocks;
        if (taken.size() <= index) taken.resize(index + 1), times.resize(index + 1);
        taken[index] = std::string(block);
        ++times[index];
        return release && index % 2 == 1;  // the odd blocks may go
      };
      sink.on_join = [&](std::string_view block, std::size_t index, std::size_t) {
        std::lock_guard<std::mutex> guard(mutex);
        if (index != joined_blocks) ++early;
        if (block.empty()) {
          ++empty;
          if (joined_blocks % 2 == 0 || !release) ++early;
        } else if (joined_blocks >= taken.size() || taken[joined_blocks] != block) {
          ++early;
        }
        ++joined_blocks;
      };
      MemoryStream out;
      ASSERT_TRUE(decode_bzip2_blocks(compressed, out, {threads, &sink, DecodedBlocks::kRelease}));
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(early, 0u) << "join() saw a block before take(), out of order, or one that should have stayed";
      EXPECT_EQ(joined_blocks, announced);
      EXPECT_EQ(empty, release ? announced / 2 : 0u);
      ASSERT_EQ(taken.size(), announced);
      std::string joined;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(times[i], 1) << i;
        joined += taken[i];
      }
      EXPECT_TRUE(joined == plain);
    }
  }
}

struct DeclineCase {
  const char* name;
  std::string compressed;
};

TEST(Bzip2ParallelDecoder, DecodeDeclinesWhatTheSequentialDecoderMustJudge) {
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
    EXPECT_FALSE(decode_bzip2_blocks(row.compressed, out, {2}));
    EXPECT_EQ(out.size(), 0u);
  }
}

// A host may call the library from its own DllMain, under the loader lock that every
// new thread must take before it runs: the coders must then finish on the calling
// thread alone instead of waiting for helpers that cannot begin.
DWORD WINAPI load_probe(void* path) {
  return LoadLibraryW(static_cast<const wchar_t*>(path)) != nullptr ? 0 : 1;
}

TEST(Bzip2ParallelDecoder, CodersFinishUnderTheLoaderLock) {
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
