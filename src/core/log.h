// The diagnostic log: one line per message appended to "toolbar_log.txt" in the folder
// named by TEMP, unless the build compiled the log out (below). The file is opened,
// appended, and closed for every line, so other programs may read, move or delete it
// at any time. A line that would take the file past 10 MiB first renames it to
// "toolbar_log.old.txt" (replacing an older one), so the two files together hold at
// most about 20 MiB. Any thread of any process may log at once; every failure is silent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webmoat_build_settings.h"

// The build setting WEBMOAT_DIAGNOSTIC_LOG (1 unless configured OFF) decides whether
// there is a log at all: at 0 the four calls below are empty, so that no line is ever
// composed or written, for hosts that must not put the URLs they classify on disk.

namespace webmoat {

#if WEBMOAT_DIAGNOSTIC_LOG
// Appends "HH:MM:SS | message ||\r\n" with the message cut to 300 characters.
void log_message(std::wstring_view message) noexcept;
// log_message(key + " = |" + value)
void log_key_value(std::wstring_view key, std::wstring_view value) noexcept;
// log_message(key + " = |" + decimal value)
void log_key_int(std::wstring_view key, std::int32_t value) noexcept;
// log_key_value(key, mask_url_credentials(url)), masking only when the line is written.
void log_key_url(std::wstring_view key, std::wstring_view url) noexcept;
#else
// Taking the arguments as they come, not as views, keeps even a literal's length from
// being computed, so that most line texts leave the module; what a caller builds
// itself (a concatenation) is built and dropped. The file's name is not in the module.
template <typename... Pieces>
inline void log_message(const Pieces&...) noexcept {}
template <typename... Pieces>
inline void log_key_value(const Pieces&...) noexcept {}
template <typename... Pieces>
inline void log_key_int(const Pieces&...) noexcept {}
template <typename... Pieces>
inline void log_key_url(const Pieces&...) noexcept {}
#endif

// The log file's path for this moment's TEMP; empty when TEMP is unset or empty, the
// path would not fit in 260 characters with its NUL, or the log is compiled out.
std::wstring log_file_path();

// The form of a URL that may be written to the log, since URLs carry secrets: the
// password of "scheme://user:password@host/..." becomes "***" (up to the last "@"
// before the fragment, since a password may hold a raw "/", "?" or "@"; a ":" followed
// by digits alone is a port), and so does the value of
// every parameter of the query and of the fragment ("?code=***&state=***#***"): a
// parameter keeps its name up to its first "=", one without "=" is all value, an empty
// one stays empty. Everything else is kept.
std::wstring mask_url_credentials(std::wstring_view url);

}  // namespace webmoat
