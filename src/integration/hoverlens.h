// Whether the maker's link-scanning feature, Hoverlens, is switched on. The answer
// comes from the maker's API component, found through the registry, loaded on first
// need and kept loaded; it is asked afresh on every call. Any thread may call; calls
// are serialised, so concurrent first calls load the component once.
#pragma once

#include <cstdint>

namespace webmoat {

// 0 when the feature is off or the question cannot be asked, else the component's
// 8-bit answer (1..255).
std::int32_t hoverlens_is_enabled() noexcept;

// Releases the API object. The component module itself stays mapped: this runs at
// module unload, under the loader lock, where unloading another module is not safe.
void hoverlens_release() noexcept;

}  // namespace webmoat
