// A coded key matches exactly the key it was coded from, whatever the model: one taken
// from realistic keys, from none, or from a sample so skewed that codes reach their
// longest.
#include "classify/key_coder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webmoat {
namespace {

TEST(KeyCoder, CodingIsOneToOne) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 3000; ++i) hosts.push_back("api" + std::to_string(i % 7) + ".shop-" + std::to_string(i) + ".top/");
  const std::vector<std::string> skewed(2000, std::string(200, 'a'));
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::vector<std::string> keys = {"", "a", "aa", "aaa", std::string(200, 'a'), std::string(201, 'a'),
                                         "api1.shop-12.top/", "api1.shop-12.top", "api1.shop-12.top//",
                                         "bpi1.shop-12.top/", every_byte, every_byte.substr(1),
                                         std::string(1, '\0'), std::string(2, '\0'), "\xFF\xFF\xFF",
                                         std::string(3000, '\x7F')};
  struct Row {
    const char* name;
    const std::vector<std::string>* sample;
  };
  const std::vector<std::string> none;
  for (const Row& row : {Row{"host names", &hosts}, Row{"no sample", &none}, Row{"one byte", &skewed}}) {
    SCOPED_TRACE(row.name);
    std::string lines;
    for (const std::string& key : *row.sample) lines += key + "\t2\n";
    KeyCoder coder;
    coder.train({lines});
    for (const std::string& stored : keys) {
      std::string coded;
      coder.encode(stored, coded);
      EXPECT_LE(coded.size(), KeyCoder::max_coded_size(stored.size()));
      for (const std::string& probe : keys) {
        EXPECT_EQ(coder.matches(reinterpret_cast<const unsigned char*>(coded.data()), probe), probe == stored)
            << "stored " << stored.size() << " bytes, probe " << probe.size() << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace webmoat
