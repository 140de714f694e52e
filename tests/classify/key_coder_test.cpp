// A coded key matches exactly the key it was coded from, whatever the model: one taken
// from realistic keys, from none, or from a sample so skewed that codes reach their
// longest. `matches` codes the probe a byte at a time, apart from encode()'s word stores.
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

// The coded form is written a word at a time, whatever number of its bits are done:
// every key length and mix of short and long codes leaves the same bytes as coding into
// a string, matches its key alone, and writes nothing past the room it asks for.
TEST(KeyCoder, CodedFormStaysInItsRoom) {
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "cdn" + std::to_string(i % 5) + ".media-" + std::to_string(i) + ".xyz\t3\n";
  KeyCoder coder;
  coder.train({lines});
  std::vector<std::string> keys;
  for (std::size_t length = 0; length <= 70; ++length) {
    std::string common, rare;  // short codes; long codes (bytes the sample never had)
    for (std::size_t i = 0; i < length; ++i) {
      common.push_back("cdn1.media-42.xyz"[i % 17]);
      rare.push_back(static_cast<char>(0x80 + (i * 37) % 0x7F));
    }
    keys.push_back(common);
    keys.push_back(rare);
    keys.push_back(common.substr(0, length / 2) + rare.substr(length / 2));
  }
  constexpr unsigned char kGuard = 0xA5;
  for (const std::string& key : keys) {
    SCOPED_TRACE(testing::Message() << key.size() << " bytes");
    const std::size_t room = KeyCoder::max_coded_size(key.size());
    std::vector<unsigned char> out(room + 16, kGuard);
    const std::size_t size = coder.encode(key, out.data());
    ASSERT_GT(size, 0u);
    ASSERT_LE(size, room);
    for (std::size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << "byte " << i;
    std::string coded;
    coder.encode(key, coded);
    EXPECT_EQ(coded, std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_TRUE(coder.matches(out.data(), key));
    std::string other = key;
    if (!other.empty()) {
      other.back() = static_cast<char>(other.back() ^ 1);
      EXPECT_FALSE(coder.matches(out.data(), other));
    }
    EXPECT_FALSE(coder.matches(out.data(), key + "c"));
  }
}

}  // namespace
}  // namespace webmoat
