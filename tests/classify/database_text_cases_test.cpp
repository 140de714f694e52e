// The parser against the shared table of database text lines
// (tests/classify/database_text_cases.txt), which the publisher's check runs too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "classify/database_text.h"

namespace webmoat {
namespace {

// \t \r \n \0 \\ and \xHH, as the table's header describes them.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash that ends the field has no code after it and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char code = field[++i];
    switch (code) {
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'x':
        // Here i is at the "x". In "\x0bz" the digits "0b" give byte 11, and i moves to the "b",
        // so the loop's own step lands on "z".
        out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      // Also turns a doubled backslash into one.
      default: out += code;
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(row.substr(start, tab - start));
  // The rest after the last TAB is a field too, even if empty, so fields[0] exists for any row.
  fields.push_back(row.substr(start));
  return fields;
}

TEST(DatabaseTextCases, ParseEntryReadsEveryRowOfTheSharedTable) {
  const char* source = std::getenv("WEBMOAT_SOURCE_DIR");
  // Must come before the path is built, since a string cannot be made from a null pointer.
  ASSERT_NE(source, nullptr);
  // Wine maps the Unix root to drive Z:, so the variable has to hold an absolute path.
  const std::string path = std::string("Z:") + source + "/tests/classify/database_text_cases.txt";
  std::ifstream table(path, std::ios::binary);
  ASSERT_TRUE(table) << path;
  std::string row;
  int number = 0, cases = 0;
  while (std::getline(table, row)) {
    ++number;
    if (row.empty() || row[0] == '#') continue;
    const std::vector<std::string> fields = split_tabs(row);
    SCOPED_TRACE("table line " + std::to_string(number) + ": " + fields[0]);
    // Line, verdict or "-", and key are read below; the fourth field only has to be there.
    ASSERT_EQ(fields.size(), 4u);
    // Unescaped after the split, so an escaped TAB stays inside its field. Kept in a variable
    // because the key is a view that may point into it.
    const std::string line = unescape(fields[0]);
    std::string_view key = "untouched";
    std::int32_t verdict = -1;
    const bool accepted = parse_entry(line, key, verdict);
    if (fields[1] == "-") {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(key, "untouched");
    } else {
      EXPECT_TRUE(accepted);
      EXPECT_EQ(verdict, std::stoi(fields[1]));
      EXPECT_EQ(std::string(key), unescape(fields[2]));
    }
    // A whole text of that line is acceptable exactly when the line is.
    EXPECT_EQ(has_acceptable_entry(line + "\n"), accepted);
    ++cases;
  }
  // Without this, a table of nothing but comments would pass.
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace webmoat
