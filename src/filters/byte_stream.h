// The byte streams that stream filters read and write. Sources carry the three status
// flags of the standard streams, so every filter checks its input the same way:
//   end-of-data  a read asked for more bytes than remained;
//   failure      set together with end-of-data by such a short read, or alone by a
//                failed operation (a read error, a file that did not open);
//   fatal error  the stream itself is broken (memory exhausted).
// A source is "readable" while neither failure nor fatal error is set.
// Portable: no platform header, so the parsers built on it also build natively.
// A stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace webmoat {

class MemoryStream;

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Neither failure nor fatal error is set.
  virtual bool readable() const = 0;
  // A read asked for more bytes than remained.
  virtual bool at_end() const = 0;
  // Copies up to `count` bytes into `destination` and returns how many it delivered.
  // Delivering fewer than asked means end-of-data (and failure) or, without
  // end-of-data, a read error. A source that is not readable delivers nothing.
  virtual std::size_t read(void* destination, std::size_t count) = 0;

  // Bytes left from the read position, when the source knows that cheaply (a hint for
  // sizing buffers; a file may still grow).
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
  // The in-memory stream behind this source, so that a stage can use its bytes in
  // place instead of copying them; null for other sources.
  virtual MemoryStream* memory() { return nullptr; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends `count` bytes. False when they cannot be taken; nothing more should be
  // written after that.
  virtual bool write(const void* bytes, std::size_t count) = 0;
};

// A source over bytes that the caller owns and keeps alive while the source is read.
class ViewSource final : public ByteSource {
 public:
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}

  bool readable() const override { return !failed_; }
  bool at_end() const override { return end_; }
  std::size_t read(void* destination, std::size_t count) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - position_; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool end_ = false;
  bool failed_ = false;
};

}  // namespace webmoat
