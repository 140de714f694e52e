// Result codes shared by every layer. Each layer passes the first failure up
// unchanged; the exports hand these values to the host as they are.
// The numbers are part of the host interface: never renumber one.
#pragma once

#include <cstdint>

namespace webmoat {

using Result = std::int32_t;

// Success. For a classification: the verdict was written. For a wait: nothing is pending.
inline constexpr Result WEBMOAT_OK = 0;
// A system object fails (thread, update mutex, wait), the feed URL is unusable, the
// connection or request cannot be opened, or an error stopped a load or a classification.
// Also a wait called from one of the library's background threads (a callback), refused
// because it could wait for ever.
inline constexpr Result WEBMOAT_ERROR_GENERAL = 1;
// The HTTP request cannot be sent, or no status code comes back.
inline constexpr Result WEBMOAT_ERROR_HTTP_REQUEST = 2;
// A file or folder of the feed store cannot be created, written or deleted.
inline constexpr Result WEBMOAT_ERROR_FILE = 3;
// A stored feed cannot be found or opened, or a chain's head has no readable input.
inline constexpr Result WEBMOAT_ERROR_STREAM = 4;
// Data does not survive decryption, decompression, patching or parsing.
inline constexpr Result WEBMOAT_ERROR_DATA = 5;
// The feed server's answer is unusable: unexpected status, required header missing.
inline constexpr Result WEBMOAT_ERROR_HTTP_RESPONSE = 6;
// A registry key cannot be opened or created, or a value cannot be read, written or deleted.
inline constexpr Result WEBMOAT_ERROR_REGISTRY = 7;
// The service is not initialised, or no URL database has been loaded yet.
inline constexpr Result WEBMOAT_ERROR_NOT_INITIALIZED = 8;
// An update is already going on (here or in another process).
inline constexpr Result WEBMOAT_ERROR_BUSY = 9;
// A background initialisation is still running.
inline constexpr Result WEBMOAT_ERROR_INIT_RUNNING = 10;
// The verdict pointer given to a classification is null.
inline constexpr Result WEBMOAT_ERROR_INVALID_ARGUMENT = 11;
// One probe of the URL database found no entry (UrlDatabase::find_verdict, for tests);
// never leaves the library.
inline constexpr Result WEBMOAT_ERROR_NOT_FOUND = 12;

}  // namespace webmoat
