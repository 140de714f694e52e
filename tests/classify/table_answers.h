// What the table tests share: a text from its lines, and a check of a table's answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "classify/url_table.h"

namespace webmoat {

using Expected = std::map<std::string, std::int32_t>;

inline std::string text_of(const std::vector<std::pair<std::string, int>>& lines) {
  std::string text;
  for (const auto& [key, verdict] : lines) text += key + "\t" + std::to_string(verdict) + "\n";
  return text;
}

// Every key of `expected` answers its verdict; each of `absent` answers nothing.
inline void expect_answers(const UrlTable& table, const Expected& expected, const std::vector<std::string>& absent) {
  for (const auto& [key, verdict] : expected) {
    std::int32_t got = 0;
    EXPECT_TRUE(table.find(key, got)) << key.substr(0, 40);
    EXPECT_EQ(got, verdict) << key.substr(0, 40);
  }
  for (const std::string& key : absent) {
    std::int32_t got = 0;
    EXPECT_FALSE(table.find(key, got)) << key.substr(0, 40);
  }
}

}  // namespace webmoat
