/*
 * Gives the same bounds on each call, from build constants alone.
 */
#include "core/network_bounds.h"

#include "webmoat_build_settings.h"

namespace webmoat {

NetworkBounds network_bounds() noexcept {
  // Values follow the struct's field order; 30 seconds would become 30000.
  return {build::kNetworkTimeoutSeconds * 1000u, build::kUpdateDeadlineSeconds * 1000u, build::kMaxDownloadBytes};
}

}  // namespace webmoat
