// libFuzzer target: a database text as the load builds it. The input's first byte gives
// how many cuts (0-7) split the text into pieces, the next bytes each the length of one
// piece (0-255), the rest is the text, so lines that span pieces, empty pieces and a
// piece that ends in the middle of a key all occur. UrlTableBuilder::build over those pieces
// must answer exactly as a build over the one whole text and as a plain map filled by
// the grammar of database_text.h (last accepted line of a key wins); for_each_entry and
// has_acceptable_entry must agree with the same model. Built natively with
// AddressSanitizer by scripts/fuzz.sh from the same files as the DLL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classify/database_text.h"
#include "classify/url_table_builder.h"

namespace {

using webmoat::UrlTable;
using webmoat::UrlTableBuilder;

struct Model {
  std::vector<std::pair<std::string, std::int32_t>> accepted;  // in text order
  std::map<std::string, std::int32_t> last;
};

// The grammar, written plainly: a line ends at LF (and at its first NUL); the key is
// everything before the first TAB; the field after it, up to the next TAB and trimmed
// of blanks, is exactly one of 2, 3, 4.
Model model_of(const std::string& text) {
  Model model;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line = line.substr(0, line.find('\0'));
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string field = line.substr(tab + 1);
    field = field.substr(0, field.find('\t'));
    const std::size_t first = field.find_first_not_of(" \r\n");
    const std::size_t last = field.find_last_not_of(" \r\n");
    if (first == std::string::npos || first != last || field[first] < '2' || field[first] > '4') continue;
    const std::string key = line.substr(0, tab);
    model.accepted.emplace_back(key, field[first] - '0');
    model.last[key] = field[first] - '0';
  }
  return model;
}

void expect(bool condition) {
  if (!condition) __builtin_trap();
}

// The table holds exactly the model's keys with their last verdicts.
void expect_same(const UrlTable& table, std::size_t built, const Model& model) {
  expect(built == model.accepted.size());
  expect(table.size() == model.last.size());
  for (const auto& [key, verdict] : model.last) {
    std::int32_t found = 0;
    expect(table.find(key, found) && found == verdict);
    // Neighbours of a key: a prefix, an extension and the key with its TAB are present
    // only when the model has them.
    for (const std::string& near : {key.substr(0, key.size() / 2), key + "x", key + "\t"}) {
      std::int32_t near_verdict = 0;
      const auto in_model = model.last.find(near);
      const bool present = table.find(near, near_verdict);
      expect(present == (in_model != model.last.end()));
      if (present) expect(near_verdict == in_model->second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const std::size_t cuts = size > 0 ? data[at++] % 8 : 0;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < cuts && at < size; ++i) lengths.push_back(data[at++]);
  const std::string text(reinterpret_cast<const char*>(data) + at, size - at);
  const Model model = model_of(text);

  UrlTableBuilder::Pieces pieces;
  std::size_t taken = 0;
  for (const std::size_t length : lengths) {
    const std::size_t piece = std::min(length, text.size() - taken);
    pieces.push_back(text.substr(taken, piece));
    taken += piece;
  }
  pieces.push_back(text.substr(taken));
  std::size_t split_accepted = 0;
  const UrlTable split = UrlTableBuilder::build(std::move(pieces), split_accepted);
  expect_same(split, split_accepted, model);

  std::size_t whole_accepted = 0;
  const UrlTable whole = UrlTableBuilder::build(UrlTableBuilder::Pieces{text}, whole_accepted);
  expect_same(whole, whole_accepted, model);

  std::size_t seen = 0;
  const std::size_t counted = webmoat::for_each_entry(text, [&](std::string_view key, std::int32_t verdict) {
    expect(seen < model.accepted.size() && key == model.accepted[seen].first && verdict == model.accepted[seen].second);
    expect(key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size());
    ++seen;
  });
  expect(counted == model.accepted.size() && seen == counted);
  expect(webmoat::has_acceptable_entry(text) == !model.accepted.empty());
  return 0;
}
