/*
 * Splits a database line into key and verdict by narrowing views of the caller's text, so a key
 * lives only as long as that text.
 */
#include "classify/database_text.h"

#include "classify/byte_search.h"

namespace webmoat {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t last = text.find_last_not_of(kBlanks);
  // Blank-only text must leave here: find_first_not_of would give npos below, and substr would
  // throw.
  if (last == std::string_view::npos) return std::string_view();
  text = text.substr(0, last + 1);
  return text.substr(text.find_first_not_of(kBlanks));
}

bool parse_verdict(std::string_view value, std::int32_t& verdict) {
  verdict = 0;
  if (value.size() == 1) {  // the common case: no blank to trim (a blank is no verdict either)
    if (value[0] < '2' || value[0] > '4') return false;
    verdict = value[0] - '0';
    return true;
  }
  const std::string_view trimmed = trim_blanks(value);
  if (trimmed.size() != 1 || trimmed[0] < '2' || trimmed[0] > '4') return false;
  verdict = trimmed[0] - '0';
  return true;
}

bool parse_entry(std::string_view line, std::string_view& key, std::int32_t& verdict) {
  // Without a NUL, find_byte gives npos and substr keeps the whole line.
  line = line.substr(0, find_byte(line.data(), line.size(), '\0'));
  if (line.empty()) return false;
  const std::size_t tab = find_byte(line.data(), line.size(), '\t');
  if (tab == std::string_view::npos) return false;
  std::string_view value = line.substr(tab + 1);
  value = value.substr(0, find_byte(value.data(), value.size(), '\t'));
  if (value.empty()) return false;
  if (!parse_verdict(value, verdict)) return false;
  // "a.com\t 3 \tx" gives key "a.com" and verdict 3; a line starting with a TAB gives an empty
  // key.
  key = line.substr(0, tab);
  return true;
}

bool has_acceptable_entry(std::string_view text) {
  // The callback returns false on an accepted line, so a stopped walk means one was found.
  return !for_each_line(text, [](std::string_view line) {
    std::string_view key;
    std::int32_t verdict = 0;
    return !parse_entry(line, key, verdict);
  });
}

}  // namespace webmoat
