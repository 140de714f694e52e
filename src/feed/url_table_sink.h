// UrlTableSink: builds the URL table (classify/url_table.h) from the blocks of a feed
// file as the reader decodes them (core/text_sink.h), and puts it in place once the read
// is done. Lives for one read, on the thread that reads: begin() before each way of
// reading, take() on the decoder's threads, the rest on the reading thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "classify/url_table.h"
#include "core/result.h"
#include "core/text_sink.h"

namespace webmoat {

class UrlDatabase;

// The threads a table build shares its work out to: the block coders'.
UrlTable::ParallelFor table_build_threads();

class UrlTableSink final : public TextSink {
 public:
  // A fresh table for a read, before its blocks decode, so that the decoder threads
  // find it there. Answers this sink.
  TextSink* begin();

  bool take(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  bool failed() const noexcept override { return failed_.load(); }

  // After the read: the table built on the way put in place in `database`, with the
  // results of UrlDatabase::load_from_text; where it was not built that way (the text's
  // `pieces` are then there), the table is built from the text. `released`: the reader
  // let the text go as the table took it up. `source` names the bytes read
  // (UrlDatabase::load_from_text).
  Result load_into(UrlDatabase& database, std::vector<std::string>&& pieces, bool released,
                   std::string source) noexcept;

 private:
  enum class State { kNone, kBuilding, kAbandoned };

  State state_ = State::kNone;  // the reading thread's
  UrlTable table_;
  // Set by any decoder thread that met a failure building the table; the reading
  // thread then gives it up, and the table goes once the decoders are done.
  std::atomic<bool> failed_{false};
};

}  // namespace webmoat
