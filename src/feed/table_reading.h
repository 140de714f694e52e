// TableReading: the URL table of a feed file, built from its blocks while the reader
// decodes them (feedfile/feed_file_reader.h, classify/url_table_builder.h), and put in
// place once the read is done. Lives for one read, on the thread that reads: begin()
// gives the reader a fresh builder before each way of reading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "classify/url_table_builder.h"
#include "core/result.h"
#include "core/text_sink.h"

namespace webmoat {

class UrlDatabase;

// The threads a table build shares its work out to: the block coders'.
UrlTableBuilder::ParallelFor table_build_threads();

class TableReading {
 public:
  TableReading();
  ~TableReading();

  // A fresh builder, before the blocks of one way of reading decode, so that the
  // decoder threads find it there.
  TextSink* begin();

  // After the read: the table built on the way put in place in `database`, with the
  // results of UrlDatabase::load_from_text; where it was not built that way (the
  // builder gave up, or saw none of the text), the table is built from the text's
  // `pieces`. `released`: the reader let the text go as the builder took it up.
  // `source` names the bytes read (UrlDatabase::load_from_text). Never throws.
  Result load_into(UrlDatabase& database, std::vector<std::string>&& pieces, bool released,
                   std::string source) noexcept;

 private:
  std::unique_ptr<UrlTableBuilder> builder_;
};

}  // namespace webmoat
