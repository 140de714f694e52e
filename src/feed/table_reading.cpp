#include "feed/table_reading.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "classify/url_database.h"
#include "filters/bzip2_blocks.h"
#include "filters/helper_threads.h"

namespace webmoat {
namespace {

// A line that spans blocks past this is left to load_into(), which builds from the text.
constexpr std::size_t kMaxSpanningLine = 1 << 20;

}  // namespace

UrlTableBuilder::ParallelFor table_build_threads() {
  return [](std::size_t count, const std::function<void(std::size_t)>& task) {
    return run_tasks(count, bzip2_threads(), task);
  };
}

TableReading::TableReading() = default;
TableReading::~TableReading() = default;

TextSink* TableReading::begin() {
  builder_.reset();
  builder_ = std::make_unique<UrlTableBuilder>(0, kMaxSpanningLine);
  return builder_.get();
}

Result TableReading::load_into(UrlDatabase& database, std::vector<std::string>&& pieces, bool released,
                               std::string source) noexcept {
  try {
    if (builder_ && !builder_->failed()) {
      std::size_t accepted = 0;
      if (released) {
        UrlTable table = builder_->finish(accepted, table_build_threads());
        builder_.reset();
        return database.load_table(std::move(table), accepted, std::move(source));
      }
      if (std::optional<UrlTable> table = builder_->finish(std::move(pieces), accepted, table_build_threads())) {
        builder_.reset();
        return database.load_table(std::move(*table), accepted, std::move(source));
      }
    }
    builder_.reset();  // the serial decoder made the text: build from it
    return database.load_from_text(std::move(pieces), std::move(source));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
