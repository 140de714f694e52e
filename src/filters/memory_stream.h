// MemoryStream: the in-memory byte stream behind every filter's output buffer, open for
// both reading and writing. Bytes pass unchanged. Writes append at the end; reads start
// at the first byte and keep their own position, so a stage downstream reads exactly
// what its upstream wrote, from the first byte, even after that was written to its end.
//
// Feeds run to hundreds of MB in a 32-bit process, so the stream never moves what it
// already holds while it grows: it keeps its bytes in pieces, takes over whole buffers
// without copying (adopt), and can share another stream's bytes without copying them
// (share). Joining the pieces into one block is a separate, explicit step (join) for the
// consumers that need contiguous bytes. A write to bytes that are shared first makes a
// private copy, so a stream never changes what another stream shows.
//
// Portable (no platform header). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/byte_stream.h"

namespace webmoat {

class MemoryStream final : public ByteSource, public ByteSink {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // --- Reading (ByteSource), from the read position, which starts at the first byte.
  bool readable() const override { return !failed_ && !fatal_; }
  bool at_end() const override { return end_; }
  std::size_t read(void* destination, std::size_t count) override;
  std::optional<std::uint64_t> remaining() const override { return size() - position_; }
  MemoryStream* memory() override { return this; }

  std::size_t read_position() const { return position_; }
  // Moves the read position to the end and sets end-of-data and failure, as a read past
  // the end does: for a stage that used the bytes in place.
  void skip_to_end();
  // Clears all three status flags; the read position stays.
  void clear_state() { end_ = failed_ = fatal_ = false; }

  // --- Writing (ByteSink). Each returns false, and sets the fatal-error flag, when
  // memory runs out; none throws.
  bool write(const void* bytes, std::size_t count) override;
  // Appends `bytes` by taking over its buffer (no copy when the stream is not shared).
  bool adopt(std::string&& bytes);
  // An empty stream becomes a view of all of `other`'s bytes without copying them;
  // a stream that already holds bytes appends a copy instead.
  bool share(const MemoryStream& other);

  // --- The whole content, from the first byte, independent of the read position.
  std::size_t size() const;
  // True when the content is one block (always for 0 or 1 pieces).
  bool contiguous() const;
  // Makes the content one block (one copy when it is in pieces). False, with the
  // content unchanged, when memory runs out. Never throws.
  bool join() noexcept;
  // The whole content when contiguous() (after a successful join()); empty otherwise.
  // Valid until the next write, adopt, share or join on this stream or one sharing it.
  std::string_view view() const;
  // Each piece of the content in order, for consumers that can work piecewise.
  std::vector<std::string_view> pieces() const;
  // Hands the whole content over as its pieces, in order, and leaves the stream empty
  // with its read position at the start. Bytes that another stream shares are copied
  // for the caller instead, so that stream keeps showing them. Throws std::bad_alloc
  // (only when copying).
  std::vector<std::string> release_pieces();

 private:
  struct Storage {
    std::vector<std::string> pieces;
    std::vector<std::size_t> starts;  // offset of each piece's first byte
    std::size_t size = 0;
  };

  bool append_piece(std::string&& piece);
  bool make_storage_private();
  bool fail_fatally();

  std::shared_ptr<Storage> storage_;
  std::size_t position_ = 0;
  bool end_ = false;
  bool failed_ = false;
  bool fatal_ = false;
};

}  // namespace webmoat
