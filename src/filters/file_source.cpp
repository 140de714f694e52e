#include "filters/file_source.h"

namespace webmoat {

FileSource::FileSource(const std::wstring& path) { opened(file_.open_to_read(path)); }

void FileSource::opened(Result open_result) {
  if (open_result != WEBMOAT_OK || file_.size(size_at_open_) != WEBMOAT_OK) failed_ = true;
}

std::size_t FileSource::read(void* destination, std::size_t count) {
  if (!readable()) return 0;
  std::size_t delivered = 0;
  const Result result = file_.read(destination, count, delivered);
  position_ += delivered;
  if (digest_) digest_->update(destination, delivered);
  if (result != WEBMOAT_OK) {
    failed_ = true;  // a read error: failure without end-of-data
    return delivered;
  }
  // A short read marks the end: 100 bytes asked and 60 delivered set both flags, so readable()
  // turns false too.
  if (delivered < count) end_ = failed_ = true;
  return delivered;
}

std::optional<std::uint64_t> FileSource::remaining() const {
  if (!file_.is_open()) return std::nullopt;
  // The file may have grown since it was opened; the comparison keeps the unsigned subtraction
  // from wrapping.
  return size_at_open_ > position_ ? size_at_open_ - position_ : 0;
}

}  // namespace webmoat
