#include "filters/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "core/memory_guard.h"

namespace webmoat {
namespace {

// New pieces grow with the content (so a large output needs few of them) but stay small
// enough that growing never needs one huge free block of address space.
constexpr std::size_t kMinPiece = 64 * 1024;
constexpr std::size_t kMaxPiece = 16 * 1024 * 1024;

}  // namespace

std::size_t MemoryStream::read(void* destination, std::size_t count) {
  if (!readable()) return 0;
  const std::size_t delivered = std::min(count, size() - position_);
  char* out = static_cast<char*>(destination);
  std::size_t left = delivered;
  if (left > 0) {
    const Storage& storage = *storage_;
    auto piece = std::upper_bound(storage.starts.begin(), storage.starts.end(), position_) - 1;
    std::size_t index = static_cast<std::size_t>(piece - storage.starts.begin());
    std::size_t offset = position_ - *piece;
    while (left > 0) {
      const std::string& bytes = storage.pieces[index];
      const std::size_t n = std::min(left, bytes.size() - offset);
      std::memcpy(out, bytes.data() + offset, n);
      out += n;
      left -= n;
      ++index;
      offset = 0;
    }
  }
  position_ += delivered;
  if (delivered < count) end_ = failed_ = true;
  return delivered;
}

void MemoryStream::skip_to_end() {
  position_ = size();
  end_ = failed_ = true;
}

bool MemoryStream::write(const void* bytes, std::size_t count) {
  if (fatal_) return false;
  if (count == 0) return true;
  return guard_memory([this] { return fail_fatally(); }, [&] {
    if (!make_storage_private()) return false;
    Storage& storage = *storage_;
    const char* in = static_cast<const char*>(bytes);
    if (!storage.pieces.empty()) {
      std::string& last = storage.pieces.back();
      const std::size_t room = std::min(count, last.capacity() - last.size());
      last.append(in, room);  // within capacity: the piece does not move
      storage.size += room;
      in += room;
      count -= room;
    }
    if (count == 0) return true;
    std::string piece;
    piece.reserve(std::max(count, std::clamp(storage.size, kMinPiece, kMaxPiece)));
    piece.append(in, count);
    return append_piece(std::move(piece));
  });
}

bool MemoryStream::adopt(std::string&& bytes) {
  if (fatal_) return false;
  if (bytes.empty()) return true;
  return guard_memory([this] { return fail_fatally(); }, [&] {
    if (!make_storage_private()) return false;
    return append_piece(std::move(bytes));
  });
}

bool MemoryStream::share(const MemoryStream& other) {
  if (fatal_) return false;
  if (this == &other || !other.storage_) return true;
  if (size() == 0) {
    storage_ = other.storage_;
    return true;
  }
  for (const std::string& piece : other.storage_->pieces) {
    if (!write(piece.data(), piece.size())) return false;
  }
  return true;
}

std::size_t MemoryStream::size() const { return storage_ ? storage_->size : 0; }

bool MemoryStream::contiguous() const { return !storage_ || storage_->pieces.size() <= 1; }

bool MemoryStream::join() noexcept {
  if (contiguous()) return true;
  return guard_memory(false, [&] {
    Storage& storage = *storage_;
    std::string whole;
    whole.reserve(storage.size);
    for (const std::string& piece : storage.pieces) whole.append(piece);
    std::vector<std::string> pieces;
    pieces.reserve(1);
    std::vector<std::size_t> starts(1, 0);
    pieces.push_back(std::move(whole));
    // Every allocation is done; from here nothing can fail half-way. Streams sharing
    // this storage see the same bytes as before.
    storage.pieces.swap(pieces);
    storage.starts.swap(starts);
    return true;
  });
}

std::string_view MemoryStream::view() const {
  if (!storage_ || storage_->pieces.size() != 1) return {};
  return storage_->pieces.front();
}

std::vector<std::string_view> MemoryStream::pieces() const {
  std::vector<std::string_view> views;
  if (!storage_) return views;
  views.reserve(storage_->pieces.size());
  for (const std::string& piece : storage_->pieces) views.emplace_back(piece);
  return views;
}

std::vector<std::string> MemoryStream::release_pieces() {
  std::vector<std::string> pieces;
  if (!storage_) return pieces;
  if (storage_.use_count() > 1) {
    pieces = storage_->pieces;
  } else {
    pieces.swap(storage_->pieces);
  }
  storage_.reset();
  position_ = 0;
  return pieces;
}

bool MemoryStream::append_piece(std::string&& piece) {
  Storage& storage = *storage_;
  // Both lists get room first, so that they never disagree after an allocation failure.
  if (storage.pieces.size() == storage.pieces.capacity() ||
      storage.starts.size() == storage.starts.capacity()) {
    const std::size_t room = std::max<std::size_t>(8, 2 * storage.pieces.size());
    storage.pieces.reserve(room);
    storage.starts.reserve(room);
  }
  storage.starts.push_back(storage.size);
  storage.size += piece.size();
  storage.pieces.push_back(std::move(piece));
  return true;
}

// Gives this stream storage of its own before it changes: shared bytes are copied
// once, so the other stream keeps showing what it showed.
bool MemoryStream::make_storage_private() {
  if (!storage_) {
    storage_ = std::make_shared<Storage>();
  } else if (storage_.use_count() > 1) {
    storage_ = std::make_shared<Storage>(*storage_);
  }
  return true;
}

bool MemoryStream::fail_fatally() {
  fatal_ = true;
  return false;
}

}  // namespace webmoat
