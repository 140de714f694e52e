// file_holder.exe (built beside the core tests) holding a file open in a process of its
// own, as a virus scanner or a backup tool does: with read and write sharing only (no
// rename or delete meanwhile), or with none at all (no other open either); until
// destroyed, or only for `hold_ms` milliseconds after it is ready.
#pragma once

#include <windows.h>

#include <string>

#include "support/holder_process.h"

namespace webmoat::test {

class FileHolder {
 public:
  explicit FileHolder(const std::wstring& path, bool exclusive = false, DWORD hold_ms = 0)
      : process_(L"file_holder.exe", [&](const std::wstring& ready, const std::wstring&) {
          std::wstring arguments = L"\"" + path + L"\" " + ready;
          if (exclusive || hold_ms > 0) {
            arguments += std::wstring(exclusive ? L" none " : L" readwrite ") + std::to_wstring(hold_ms);
          }
          return arguments;
        }),
        holding_(process_.wait_ready()) {}

  bool holding() const { return holding_; }

 private:
  HolderProcess process_;
  bool holding_;
};

}  // namespace webmoat::test
