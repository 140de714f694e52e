// PageBuffer: bytes of committed pages of their own (VirtualAlloc), for a large buffer
// that is read once from front to back, such as a feed's decrypted compressed bytes
// while its blocks are decoded: the pages in front of what is still to be read can be
// returned to the system (MEM_DECOMMIT) one range at a time, so that they leave the
// working set at once instead of when the whole buffer goes. A returned page must not
// be touched again (it faults). Released in the destructor. One thread at a time.
#pragma once

#include <windows.h>

#include <cstddef>

#include "core/handle.h"

namespace webmoat {

inline BOOL WINAPI release_pages(void* base) { return VirtualFree(base, 0, MEM_RELEASE); }
using UniquePages = UniqueAny<void*, decltype(&release_pages), release_pages>;

class PageBuffer {
 public:
  // `bytes` (at least 1) of zeroed, writable pages; empty (size() 0) when there is no
  // room in the address space or the commit limit.
  explicit PageBuffer(std::size_t bytes)
      : pages_(bytes ? VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) : nullptr),
        size_(pages_ ? bytes : 0) {}
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return static_cast<char*>(pages_.get()); }
  std::size_t size() const { return size_; }

  // Returns every whole page that lies below byte `offset` and was not returned yet:
  // bytes [0, offset) are then no longer to be read. False when the system refused;
  // the pages then stay as they were.
  bool return_below(std::size_t offset) {
    const std::size_t end = offset >= size_ ? size_ / page_size() * page_size() : offset / page_size() * page_size();
    if (end <= returned_) return true;
    if (!VirtualFree(data() + returned_, end - returned_, MEM_DECOMMIT)) return false;
    returned_ = end;
    return true;
  }
  // Bytes at the front already returned: a multiple of the page size.
  std::size_t returned() const { return returned_; }

 private:
  static std::size_t page_size() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
  }

  UniquePages pages_;
  std::size_t size_;
  std::size_t returned_ = 0;
};

}  // namespace webmoat
