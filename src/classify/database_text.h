// The database text grammar: one entry per LF-separated line, "key<TAB>verdict[<TAB>...]".
// A NUL ends the line early. The key is taken byte for byte; the verdict field, trimmed
// of " \t\r\n", must be exactly "2", "3" or "4". Every other line is skipped silently.
// Pure byte parsing with no platform dependency, so it also builds for native fuzzing.
#pragma once

#include <cstdint>
#include <string_view>

namespace webmoat {

// The grammar answers whether a line is accepted, not with result codes: a skipped line
// is no failure and never leaves the table build, which passes over it.

std::string_view trim_blanks(std::string_view text);
// True with verdict 2, 3 or 4; false with verdict 0.
bool parse_verdict(std::string_view value, std::int32_t& verdict);
// True with key and verdict set; false when the line is to be skipped (key untouched).
bool parse_entry(std::string_view line, std::string_view& key, std::int32_t& verdict);

// Calls on_line(line) for every LF-separated line of `text`, without its LF, while
// on_line returns true; a last line without an LF counts, an empty text has no line.
// Returns false when on_line stopped the walk.
template <typename OnLine>
bool for_each_line(std::string_view text, OnLine&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!on_line(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// True when at least one line of `text` is accepted; stops at the first one.
bool has_acceptable_entry(std::string_view text);

// Calls on_entry(key, verdict) for every accepted line, in text order, and returns the
// number of accepted lines.
template <typename OnEntry>
std::size_t for_each_entry(std::string_view text, OnEntry&& on_entry) {
  std::size_t accepted = 0;
  for_each_line(text, [&](std::string_view line) {
    std::string_view key;
    std::int32_t verdict = 0;
    if (parse_entry(line, key, verdict)) {
      ++accepted;
      on_entry(key, verdict);
    }
    return true;
  });
  return accepted;
}

}  // namespace webmoat
