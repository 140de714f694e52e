// Conversions between the wide (UTF-16) text of exports, registry and paths and the
// narrow text of database keys and file-stream paths, in the calling thread's ANSI
// code page. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace webmoat {

// Both throw std::system_error (carrying the system error code) when the buffer
// cannot be allocated or the system conversion fails for a reason other than size.
// Unmappable characters become the code page's default character; an embedded NUL
// ends the text.
std::wstring to_wide(std::string_view narrow);
std::string to_narrow(std::wstring_view wide);

}  // namespace webmoat
