// The chain runner and the in-memory stream behind every output buffer.
#include "filters/stream_filter.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/md5_filter.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

using test::random_bytes;

// Copies its input to its output with a prefix, and records that it ran.
class ProbeFilter final : public StreamFilter {
 public:
  // kFail fails after the output has been written, kThrowBadAlloc before anything is read. Between
  // them they cover a stage that leaves a filled buffer behind and one that leaves by an
  // exception.
  enum class Behaviour { kCopy, kFail, kThrowBadAlloc };
  // The first stage of a chain gets an input and no upstream; a later one gets the stage before it
  // and a null input, and reads that stage's output.
  ProbeFilter(StreamFilter* upstream, ByteSource* input, std::string tag,
              Behaviour behaviour = Behaviour::kCopy)
      : StreamFilter(upstream, input), tag_(std::move(tag)), behaviour_(behaviour) {}

  // Raised on entry to filter, so a run that throws or fails is counted too.
  int calls = 0;
  std::string seen;  // the input exactly as this stage read it

 private:
  bool filter() override {
    ++calls;
    if (behaviour_ == Behaviour::kThrowBadAlloc) throw std::bad_alloc();
    char chunk[7];  // an odd size, so reads straddle the pieces of the stream
    while (input()->readable()) seen.append(chunk, input()->read(chunk, sizeof chunk));
    // readable() turns false at the end of the input and after an error alike; at_end() tells the
    // two apart.
    if (!input()->at_end()) return fail(L"read error");
    // The tag goes in front of what was read, so the final bytes spell out the order of the
    // stages, the last one leftmost.
    output().write(tag_.data(), tag_.size());
    output().write(seen.data(), seen.size());
    return behaviour_ != Behaviour::kFail || fail(L"told to fail");
  }
  // Becomes the prefix of the failure text, as in "Probe: told to fail".
  const wchar_t* name() const override { return L"Probe"; }

  std::string tag_;
  Behaviour behaviour_;
};

using Behaviour = ProbeFilter::Behaviour;

TEST(StreamFilterRun, ThreeStagesRunFrontToBackAndReadFromTheFirstByte) {
  ViewSource input("payload");
  ProbeFilter first(nullptr, &input, "a:");
  ProbeFilter second(&first, nullptr, "b:");
  ProbeFilter third(&second, nullptr, "c:");

  // Only the last stage is started; run() works back through the upstream links and runs the
  // earlier stages first.
  EXPECT_EQ(third.run(), WEBMOAT_OK);
  EXPECT_EQ(second.seen, "a:payload");  // the whole upstream buffer, from its first byte
  EXPECT_EQ(third.seen, "b:a:payload");
  EXPECT_EQ(test::drain(third.output()), "c:b:a:payload");
  // The same object, not an equal copy: a stage reads directly from the buffer its predecessor
  // wrote.
  EXPECT_EQ(third.input(), &second.output());
  // Each stage has produced its tag, so each ran at least once, and a total of 3 means none ran
  // twice.
  EXPECT_EQ(first.calls + second.calls + third.calls, 3);
}

TEST(StreamFilterRun, FailuresStopTheChainWithTheirCode) {
  struct Row {
    const char* name;
    bool head_input_broken;
    Behaviour middle;
    Result expected;
    std::vector<int> calls;  // per stage
    const wchar_t* reason;   // the last stage's failure().text()
  };
  const Row rows[] = {
      {"head input not readable", true, Behaviour::kCopy, WEBMOAT_ERROR_STREAM, {0, 0, 0},
       L"Probe: input missing or not readable"},
      {"middle stage fails", false, Behaviour::kFail, WEBMOAT_ERROR_DATA, {1, 1, 0}, L"Probe: told to fail"},
      {"middle stage runs out of memory", false, Behaviour::kThrowBadAlloc, WEBMOAT_ERROR_DATA, {1, 1, 0},
       L"Probe: out of memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ViewSource good("payload");
    test::BrokenSource broken(0);  // fails at its first read, before the chain starts
    char byte;
    // The source turns unreadable only once a read has failed, so one read is spent here. The
    // runner must then refuse the head input before any filter is called, which is why that row
    // expects no calls at all.
    broken.read(&byte, 1);
    ASSERT_FALSE(broken.readable());
    // The cast gives both arms of the conditional a common pointer type; two unrelated derived
    // pointers would not compile.
    ByteSource* head_input = row.head_input_broken ? static_cast<ByteSource*>(&broken) : &good;

    ProbeFilter first(nullptr, head_input, "a:");
    ProbeFilter second(&first, nullptr, "b:", row.middle);
    ProbeFilter third(&second, nullptr, "c:");
    EXPECT_EQ(third.run(), row.expected);
    EXPECT_EQ(std::vector<int>({first.calls, second.calls, third.calls}), row.calls);
    // The reason is asked of the last stage although it never ran, so the runner must carry the
    // failure of an earlier stage down the chain.
    EXPECT_EQ(third.failure().text(), row.reason);
    EXPECT_EQ(third.output().size(), 0u);
    if (row.head_input_broken) {
      EXPECT_EQ(first.output().size(), 0u);
      EXPECT_EQ(second.output().size(), 0u);
    }
  }
}

TEST(StreamFilterRun, OneStageChainChecksItsInputAndMapsTheResult) {
  ViewSource input("x");
  ProbeFilter ok(nullptr, &input, "");
  EXPECT_EQ(ok.run(), WEBMOAT_OK);
  EXPECT_FALSE(ok.failure().failed());
  EXPECT_EQ(test::drain(ok.output()), "x");

  // A new source, because the first stage has read the other one to its end.
  ViewSource input2("x");
  ProbeFilter failing(nullptr, &input2, "", Behaviour::kFail);
  EXPECT_EQ(failing.run(), WEBMOAT_ERROR_DATA);

  // With neither an upstream nor an input the result is a stream error, as for an unreadable
  // input, and filter is not called.
  ProbeFilter no_input(nullptr, nullptr, "");
  EXPECT_EQ(no_input.run(), WEBMOAT_ERROR_STREAM);
  EXPECT_EQ(no_input.calls, 0);
}

TEST(StreamFilterRun, ZeroBytesOfInput) {
  struct Row {
    const char* name;
    Result expected;
    std::size_t output_size;
    const wchar_t* reason;  // failure().text()
  };
  // An empty bzip2 stream still takes 14 bytes: 4 of header, 6 of end mark and 4 of checksum. For
  // the same reason Decompress cannot accept zero bytes: they lack even the header.
  const Row rows[] = {
      {"MD5Filter", WEBMOAT_OK, 0, L""},
      {"Encrypt", WEBMOAT_OK, 16, L""},
      {"Decrypt", WEBMOAT_ERROR_DATA, 0, L"Decrypt: empty input"},
      {"Compress", WEBMOAT_OK, 14, L""},
      {"Decompress", WEBMOAT_ERROR_DATA, 0, L"Decompress: input ends inside the stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ViewSource empty("");
    std::unique_ptr<StreamFilter> stage;
    const std::string name = row.name;
    // Each name in the table needs its line here; a row without one would leave stage null and
    // crash at run().
    if (name == "MD5Filter") stage = std::make_unique<MD5Filter>(nullptr, &empty);
    if (name == "Encrypt") stage = std::make_unique<Encrypt>(nullptr, &empty);
    if (name == "Decrypt") stage = std::make_unique<Decrypt>(nullptr, &empty);
    if (name == "Compress") stage = std::make_unique<Compress>(nullptr, &empty);
    if (name == "Decompress") stage = std::make_unique<Decompress>(nullptr, &empty);
    EXPECT_EQ(stage->run(), row.expected);
    EXPECT_EQ(stage->output().size(), row.output_size);
    EXPECT_EQ(stage->failure().text(), row.reason);
  }
}

TEST(MemoryStream, ReadsAcrossPiecesFromTheFirstByteAndFlagsTheEnd) {
  MemoryStream stream;
  const std::string first = random_bytes(100000, 1);  // fills the first piece
  const std::string second = random_bytes(300000, 2);  // goes to further pieces
  ASSERT_TRUE(stream.write(first.data(), first.size()));
  // adopt gets a temporary copy, so second keeps its bytes for the comparison below.
  ASSERT_TRUE(stream.adopt(std::string(second)));
  ASSERT_TRUE(stream.write("tail", 4));
  EXPECT_FALSE(stream.contiguous());
  EXPECT_TRUE(stream.view().empty());  // no partial view of a stream in pieces
  EXPECT_EQ(stream.size(), 400004u);
  EXPECT_EQ(*stream.remaining(), 400004u);

  std::string read_back(stream.size(), '\0');
  EXPECT_EQ(stream.read(&read_back[0], 123), 123u);  // a read that ends inside a piece
  // 400004 - 123 = 399881 bytes in one call, which crosses every remaining boundary between
  // pieces.
  EXPECT_EQ(stream.read(&read_back[123], read_back.size() - 123), read_back.size() - 123);
  EXPECT_TRUE(stream.readable());
  EXPECT_FALSE(stream.at_end());  // reading exactly to the end is not past it
  EXPECT_EQ(read_back, first + second + "tail");

  char byte;
  // It takes a read that finds nothing to set the end flag, which is what ends the usual loop on
  // readable().
  EXPECT_EQ(stream.read(&byte, 1), 0u);
  EXPECT_TRUE(stream.at_end());
  EXPECT_FALSE(stream.readable());

  // Joining after everything was read still yields the whole content: view() starts at the first
  // byte, not at the read position.
  ASSERT_TRUE(stream.join());
  EXPECT_TRUE(stream.contiguous());
  EXPECT_EQ(stream.view(), first + second + "tail");
}

TEST(MemoryStream, SharedBytesAreNotCopiedAndStayPutWhenEitherSideWrites) {
  MemoryStream upstream;
  ASSERT_TRUE(upstream.adopt(std::string("shared bytes")));
  MemoryStream downstream;
  ASSERT_TRUE(downstream.share(upstream));
  EXPECT_EQ(downstream.view().data(), upstream.view().data());  // one copy in memory

  // Both sides append after sharing. Neither may extend the common bytes in place, or the other
  // would see the addition or be left with a moved buffer.
  ASSERT_TRUE(upstream.write("+up", 3));
  ASSERT_TRUE(downstream.write("+down", 5));
  // Each stream now consists of more than one piece, and view() would be empty until the pieces
  // are joined.
  ASSERT_TRUE(upstream.join());
  ASSERT_TRUE(downstream.join());
  EXPECT_EQ(upstream.view(), "shared bytes+up");
  EXPECT_EQ(downstream.view(), "shared bytes+down");

  // Each keeps its own read position.
  char chunk[6];
  // Takes 6 of the 15 bytes upstream; the position downstream must stay at 0.
  EXPECT_EQ(upstream.read(chunk, 6), 6u);
  EXPECT_EQ(downstream.read_position(), 0u);
}

// Handing the content over moves the pieces themselves; bytes another stream shares are
// copied instead, so that stream keeps them.
TEST(MemoryStream, ReleasedPiecesAreTheContentAndSharedBytesStay) {
  MemoryStream stream;
  // Large enough to live on the heap. A very short string may be stored inside the string object,
  // and moving it would change its address, so the pointer comparison below would fail even
  // without a copy of the content.
  std::string block(200000, 'b');
  const char* block_bytes = block.data();
  ASSERT_TRUE(stream.write("head", 4));
  ASSERT_TRUE(stream.adopt(std::move(block)));
  std::vector<std::string> pieces = stream.release_pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "head");
  EXPECT_EQ(pieces[1].data(), block_bytes);  // taken over, not copied
  EXPECT_EQ(stream.size(), 0u);
  // A released stream is empty, and releasing it again gives no pieces.
  EXPECT_TRUE(stream.release_pieces().empty());

  MemoryStream upstream, downstream;
  ASSERT_TRUE(upstream.adopt(std::string("shared bytes")));
  ASSERT_TRUE(downstream.share(upstream));
  pieces = downstream.release_pieces();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "shared bytes");
  EXPECT_EQ(upstream.view(), "shared bytes");
  // Different addresses show that the shared bytes were copied for the caller, while upstream kept
  // its own.
  EXPECT_NE(pieces[0].data(), upstream.view().data());
}

}  // namespace
}  // namespace webmoat
