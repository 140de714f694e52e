// The fixed text operations applied to a URL before the database is probed: at most one
// "http://" or "https://" goes, the fragment goes, "www." can be tested for, and the
// host is cut out. Nothing else changes: case, port, user information, query, trailing
// "/" or ".", white space and percent escapes all stay as the host passed them, because
// the database compares key bytes exactly.
// The results are views into the argument (every operation only trims), so they are
// valid as long as the text they came from. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace webmoat {

// Position of the first case-insensitive occurrence of `needle` in `text`, or -1 (also
// when `needle` is longer). Characters match when their upper-case forms under the
// process's global C++ locale are equal; in the classic locale that is a-z only.
std::ptrdiff_t find_nocase(std::wstring_view needle, std::wstring_view text);

// Whether find_nocase(prefix, text) is 0, without searching the rest of `text`.
bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix);

// `url` without one leading "http://" or "https://" (any case) and without its fragment.
// A "#" in first position (after the scheme) is not a fragment mark and stays.
std::wstring_view normalize_url(std::wstring_view url);

// True with `rest` = `text` after its first four characters when it begins with "www."
// (any case); false with `rest` untouched otherwise.
bool strip_www_prefix(std::wstring_view text, std::wstring_view& rest);

// The characters before the first "/", or all of `url` when it has none.
std::wstring_view host_of_url(std::wstring_view url);

}  // namespace webmoat
