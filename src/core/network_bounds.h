// How long an update may wait on the feed server. Each DLL target links exactly one
// definition: network_bounds_built_in.cpp (webmoat.dll, the test programs) answers the
// build settings; network_bounds_test.cpp (webmoat_faults.dll only) lets a test shorten
// them, so that stall and size tests end in seconds while the release bounds stay fixed.
#pragma once

#include <cstdint>

namespace webmoat {

struct NetworkBounds {
  // One connection, one send, or one wait for the next piece of an answer.
  std::uint32_t timeout_ms;
  // Everything one foreground update says to and hears from the feed server.
  std::uint32_t update_deadline_ms;
  // The largest body one download may write to the feed folder.
  std::uint64_t max_download_bytes;
};

NetworkBounds network_bounds() noexcept;

}  // namespace webmoat
