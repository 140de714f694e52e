#include "filters/file_source.h"

#include <windows.h>

#include <algorithm>

namespace webmoat {
namespace {

constexpr DWORD kShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr std::size_t kMaxRequest = 1u << 30;

}  // namespace

FileSource::FileSource(const std::wstring& path)
    : file_(CreateFileW(path.c_str(), GENERIC_READ, kShareMode, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr)) {
  opened();
}

FileSource::FileSource(const std::string& ansi_path)
    : file_(CreateFileA(ansi_path.c_str(), GENERIC_READ, kShareMode, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr)) {
  opened();
}

void FileSource::opened() {
  LARGE_INTEGER size{};
  if (!file_ || !GetFileSizeEx(file_.get(), &size)) {
    failed_ = true;
    return;
  }
  size_at_open_ = static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t FileSource::read(void* destination, std::size_t count) {
  if (!readable()) return 0;
  char* out = static_cast<char*>(destination);
  std::size_t delivered = 0;
  while (delivered < count) {
    const DWORD request = static_cast<DWORD>(std::min(count - delivered, kMaxRequest));
    DWORD got = 0;
    if (!ReadFile(file_.get(), out + delivered, request, &got, nullptr)) {
      failed_ = true;  // a read error: failure without end-of-data
      position_ += delivered;
      return delivered;
    }
    if (got == 0) break;
    delivered += got;
  }
  position_ += delivered;
  if (delivered < count) end_ = failed_ = true;
  return delivered;
}

std::optional<std::uint64_t> FileSource::remaining() const {
  if (!file_) return std::nullopt;
  return size_at_open_ > position_ ? size_at_open_ - position_ : 0;
}

}  // namespace webmoat
