#include "feed/url_table_sink.h"

#include <algorithm>
#include <cstdint>

#include "classify/url_database.h"
#include "filters/bzip2_blocks.h"
#include "filters/helper_threads.h"

namespace webmoat {
namespace {

// A line that spans blocks past this is left to load_into(), which builds from the text.
constexpr std::size_t kMaxSpanningLine = 1 << 20;

// The lines a text is expected to hold, from its first block: the line feeds or, where
// fewer, the TABs (a block of one repeated byte holds no entry), times the blocks and a
// little more, but no more than kMaxExpectedLines: the table grows should the text hold
// more keys, so a hostile stream costs no index of its decoded size.
std::size_t expected_lines(std::string_view first_block, std::size_t blocks) {
  constexpr std::uint64_t kMaxExpectedLines = std::uint64_t{1} << 24;
  const auto feeds = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\n'));
  const auto tabs = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\t'));
  const std::uint64_t lines = (std::min(feeds, tabs) + 1) * blocks;
  return static_cast<std::size_t>(std::min(lines + lines / 32, kMaxExpectedLines));
}

}  // namespace

UrlTable::ParallelFor table_build_threads() {
  return [](std::size_t count, const std::function<void(std::size_t)>& task) {
    return run_tasks(count, bzip2_threads(), task);
  };
}

TextSink* UrlTableSink::begin() {
  table_ = UrlTable();
  table_.begin(0, kMaxSpanningLine);
  state_ = State::kBuilding;
  failed_.store(false);
  return this;
}

// On the decoder thread of each block: the first block's trains the model, and each
// codes the lines within its block, unless the model was not there yet (join() then
// codes them). A failure here costs only the overlap: load_into() then builds the table
// from the text, as any load does, and a stream that decodes past its bound fails the
// read first.
bool UrlTableSink::take(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (failed_.load()) return false;
  try {
    if (index == 0) table_.train(block, expected_lines(block, blocks));
    return table_.add_block(block, index);
  } catch (...) {
    failed_.store(true);
    return false;
  }
}

// In order, on the reading thread: the lines that span blocks.
void UrlTableSink::join(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (state_ != State::kBuilding) return;
  if (failed_.load()) {
    state_ = State::kAbandoned;
    return;
  }
  try {
    if (block.empty()) {
      table_.join_block(index);  // take() took it up and the block went
    } else {
      if (!table_.trained()) table_.train(block, expected_lines(block, blocks));
      table_.join_block(block, index);
    }
  } catch (...) {
    failed_.store(true);
    state_ = State::kAbandoned;
  }
}

Result UrlTableSink::load_into(UrlDatabase& database, std::vector<std::string>&& pieces, bool released,
                               std::string source) noexcept {
  try {
    if (failed_.load()) state_ = State::kAbandoned;
    if (state_ == State::kBuilding) {
      state_ = State::kAbandoned;
      std::size_t accepted = 0;
      if (released) {
        table_.finish(accepted, table_build_threads());
        return database.load_table(std::move(table_), accepted, std::move(source));
      }
      if (table_.finish(std::move(pieces), accepted, table_build_threads())) {
        return database.load_table(std::move(table_), accepted, std::move(source));
      }
    }
    table_ = UrlTable();  // the serial decoder made the text: build from it
    return database.load_from_text(std::move(pieces), std::move(source));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
