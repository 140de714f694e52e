// libFuzzer target: the database text parser (parse_entry, for_each_entry,
// has_acceptable_entry), built natively with AddressSanitizer by scripts/fuzz.sh from the
// same file as the DLL. An accepted line gives a verdict of 2, 3 or 4 and the key before
// its first tab; has_acceptable_entry agrees with the count of accepted lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classify/database_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webmoat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view key = "untouched";
  std::int32_t verdict = 0;
  const std::int32_t parsed = parse_entry(text, key, verdict);
  if (parsed == kEntryAccepted) {
    if (verdict < 2 || verdict > 4) __builtin_trap();
    const std::string_view line = text.substr(0, text.find('\0'));
    if (key != line.substr(0, line.find('\t')) || key.data() != text.data()) __builtin_trap();
  } else if (parsed != kEntrySkipped || key != "untouched") {
    __builtin_trap();
  }

  std::size_t seen = 0;
  const std::size_t accepted = for_each_entry(text, [&](std::string_view entry_key, std::int32_t entry_verdict) {
    if (entry_verdict < 2 || entry_verdict > 4) __builtin_trap();
    if (entry_key.data() < text.data() || entry_key.data() + entry_key.size() > text.data() + text.size())
      __builtin_trap();
    ++seen;
  });
  if (seen != accepted || has_acceptable_entry(text) != (accepted > 0)) __builtin_trap();
  return 0;
}
