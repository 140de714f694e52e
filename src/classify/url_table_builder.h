// Builds a UrlTable (url_table.h) from a database text, with the grammar of
// database_text.h: the last accepted line of a key gives its verdict. The code's model
// is taken from the first piece of text the builder is given.
//
// While the text arrives, each accepted line's key is coded and staged, with its hash
// and verdict, in one of 16 areas by the top bits of its hash. The text itself is not
// held, so the caller may release each piece once it is taken up. As a TextSink the
// builder takes up the numbered blocks of a decoder: take() on any thread, several at
// once, codes the lines that lie wholly within its block into a buffer of its own and
// moves them into the areas a buffer at a time; join(), in order on one thread, takes
// up the lines that span blocks. finish() then works area by area, on several threads
// when given them: one 8-byte entry (hash, staging offset, verdict) a staged key,
// sorted by hash, one kept per key (the verdict of the key's last line in the text),
// and the keys laid out into the area's groups and block of keys, the area's staging
// let go once its keys are out.
// Portable (no platform header). One text, one finish(): take() on any thread; every
// other member on one thread, the one that joins.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/key_coder.h"
#include "classify/url_table.h"
#include "core/text_sink.h"

namespace webmoat {

class UrlTableBuilder : public TextSink {
 public:
  // A database text as consecutive pieces, joined logically, never copied whole.
  using Pieces = std::vector<std::string>;
  // Runs task(i) for every i below `count`, on the calling thread and any others it
  // has; false when a task failed (threw). The builds share out their work through it;
  // without one they run on the calling thread.
  using ParallelFor = std::function<bool(std::size_t count, const std::function<void(std::size_t)>& task)>;

  // For a text of about `expected_lines` lines (0: not known). A line that spans pieces
  // or blocks is held only up to `spanning_limit` bytes, so that a builder on the side
  // of a decoder copies no unbounded line: past it add() throws std::length_error and
  // join() gives up.
  explicit UrlTableBuilder(std::size_t expected_lines = 0, std::size_t spanning_limit = SIZE_MAX);
  ~UrlTableBuilder() override;
  UrlTableBuilder(const UrlTableBuilder&) = delete;
  UrlTableBuilder& operator=(const UrlTableBuilder&) = delete;

  // The table of the text in `pieces`, which the build takes over and releases piece by
  // piece as their keys are taken up, with the number of accepted lines. Throws
  // std::bad_alloc (also for a text of 2 GB or more, or keys that code to 1 GB or more).
  static UrlTable build(Pieces&& pieces, std::size_t& accepted);
  // The same from views of a text that stays as it is meanwhile, its lines coded on
  // the threads of `parallel` (the pieces are cut into blocks of about a megabyte).
  static UrlTable build(const std::vector<std::string_view>& text, const ParallelFor& parallel, std::size_t& accepted);

  // Block `index` of `blocks`: block 0 trains the model, for the lines the first block
  // says the text holds (the constructor's figure when `blocks` is 0), and each block's
  // inner lines (between its first and last line feed) are coded here. False, the block
  // still needed, when its model is not trained yet (join() then codes it) or the
  // builder gave up. Any thread, several at once.
  bool take(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  // Every block in order: the line that ends in it and began before it, and its inner
  // lines too when take() has not coded them (take() must have returned by then). An
  // empty block is one that take() took and the caller let go. One thread.
  void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  // Whether take() or join() met a failure (memory, a spanning line past the limit) and
  // gave up; the builder is then to be discarded. Any thread.
  bool failed() const noexcept override { return failed_.load(); }

  // For a text that arrives in order on one thread: join() of the next block. Throws as
  // build() does, and std::length_error past the spanning limit; the builder is then to
  // be discarded.
  void add(std::string_view piece);

  // The table of all the text given. Throws std::bad_alloc as build() does, and when
  // the builder gave up.
  UrlTable finish(std::size_t& accepted, const ParallelFor& parallel = nullptr);
  // The same, with a check that `pieces` are the bytes given (the same buffers and
  // lengths), which it then releases: none, with the pieces untouched, when they are
  // not, and the builder is then to be discarded. For a caller that kept the pieces;
  // finish() without them is for one that let them go itself.
  std::optional<UrlTable> finish(Pieces&& pieces, std::size_t& accepted, const ParallelFor& parallel = nullptr);

 private:
  struct Area;     // one area's staged keys (url_table_builder.cpp)
  struct Staging;  // the areas and what joining needs
  struct Worker;

  bool trained() const;  // any thread
  void train(const std::vector<std::string_view>& pieces, std::size_t expected_lines);
  bool add_block(std::string_view block, std::size_t index);
  void join_block(std::string_view block, std::size_t index);
  void join_taken(std::size_t index);
  void code_lines(Worker& worker, const char* from, const char* to);
  void add_line(Worker& worker, std::string_view line);
  void finish_area(std::size_t area);
  static std::size_t keep_distinct(const Area& staging, std::uint64_t* entries, std::size_t count, std::uint64_t& bytes);
  static std::size_t keep_distinct_of_run(const Area& staging, std::uint64_t* entries, std::size_t first,
                                          std::size_t last, std::size_t kept, std::uint64_t& bytes);

  KeyCoder coder_;
  UrlTable::Areas areas_;
  std::unique_ptr<Staging> staging_;  // until finish()
  std::atomic<bool> failed_{false};
};

}  // namespace webmoat
