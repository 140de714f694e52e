// The code the URL table stores its keys in: a static order-2 Huffman code over the
// key's bytes and an end symbol, with a model taken from a sample of the text.
//
// The model: one code table per context, a context being the two bytes in front of the
// symbol (a key starts after two NUL bytes). A context whose own table would save more
// bytes over all the keys than the table costs gets one; the others fall back to the
// table of their last byte where that pays, else to one table for all. Pairs with a
// table of their own need a map of every pair (128 KB), which must pay too. Every table gives every byte and the end
// symbol a code (each count is smoothed), so that any byte string, a probe's too, can
// be coded; no code is longer than kMaxCodeLength bits.
//
// A coded key: the codes of its bytes, then the end code, packed from the high bit of
// each byte on, the bits after the end code zero. Coding is one-to-one (the code is
// prefix-free and each context follows from the bytes before it), so two keys are
// equal exactly when their coded forms are. Nothing here decodes: a probe codes its
// key whole and compares coded lengths and bytes, or (matches()) compares the bytes as
// they come out and stops at the first that differs, which always lies within the
// stored key (where the stored key's end code lies, the probe's either differs or ends
// too): that compare reads no byte past the stored key.
// Portable (no platform header). Immutable after train(): any thread may code with it.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webmoat {

class KeyCoder {
 public:
  static constexpr unsigned kMaxCodeLength = 24;

  // Takes the model from the keys of the database text lines in `sample` (any number of
  // texts, any length; none gives a code of about eight bits a byte), for about `scale`
  // times as many keys as the sample holds. Throws std::bad_alloc.
  void train(const std::vector<std::string_view>& sample, double scale = 1.0);
  bool trained() const { return !tables_.empty(); }

  // Appends the coded form of `key` to `out`. Throws std::bad_alloc.
  void encode(std::string_view key, std::string& out) const;
  // Writes it to `out`, which has room for max_coded_size(key.size()) bytes; returns its
  // size. The bytes of `out` past the coded key are left undefined.
  std::size_t encode(std::string_view key, unsigned char* out) const;

  // The room encode() needs for a key of `length` bytes: the longest coded key, and the
  // three bytes past it that its last word store may reach.
  static constexpr std::size_t max_coded_size(std::size_t length) { return ((length + 1) * kMaxCodeLength + 7) / 8 + 3; }

  // Whether the coded key at `stored` is the coded form of `key`. Reads no byte past
  // the end of the stored key.
  bool matches(const unsigned char* stored, std::string_view key) const;

  // Bytes of the model's tables: for measurement.
  std::size_t model_bytes() const;

  void swap(KeyCoder& other) noexcept;

 private:
  static constexpr unsigned kSymbols = 257;  // the 256 bytes and the end symbol
  static constexpr unsigned kEnd = 256;
  // A symbol's code: its bits shifted left by 5, then its length.
  struct Table {
    std::uint32_t codes[kSymbols];
  };

  struct Training;  // the counts and tables while a model with contexts is made
  void train_one_table(const std::vector<std::string_view>& sample);

  const Table& table_for(unsigned before, unsigned last) const {
    return tables_[context_.empty() ? by_last_[last] : context_[(before << 8) | last]];
  }

  std::vector<Table> tables_;                 // [0]: the table for all
  std::vector<std::uint16_t> context_;        // for each (byte before, last byte): its table; empty when no pair has one
  std::array<std::uint16_t, 256> by_last_{};  // for each last byte: its table
};

}  // namespace webmoat
