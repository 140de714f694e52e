#include "integration/hoverlens.h"

#include <windows.h>

#include <mutex>

#include "core/handle.h"
#include "core/lock.h"
#include "core/registry_handler.h"

namespace webmoat {
namespace {

constexpr wchar_t kComponentKey[] = L"Software\\Classes\\CLSID\\{5A1F0C3E-2B9D-4c7a-9E21-3D4B6F8A0C17}\\Path";
constexpr GUID kApiInterface = {0x3C9B7E21, 0x8F4A, 0x4D6B, {0xA1, 0xC3, 0x5E, 0x7F, 0x9B, 0x2D, 0x4A, 0x68}};

// The component's calls all use stdcall; object calls pass the object first and are
// reached through its table of virtual operations.
using GetInstanceFn = std::int32_t(__stdcall*)(void** api, const GUID* interface_id, std::int32_t, std::int32_t);
using ReleaseFn = void(__stdcall*)(void* self);
using GetFeatureFn = std::int32_t(__stdcall*)(void* self, void** feature);
using AskFn = std::int32_t(__stdcall*)(void* self);

constexpr int kReleaseSlot = 0;
constexpr int kAskSlot = 3;
constexpr int kHoverlensFeatureSlot = 16;

template <typename Fn>
Fn virtual_call(void* object, int slot) {
  return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot]);
}

// The process-wide component state; every access holds `lock`.
struct Component {
  // The component stays loaded until the process ends: it would otherwise be freed
  // while the library itself unloads, under the loader lock, with the API object
  // perhaps still held.
  ~Component() { module.release(); }

  StaticLock lock;
  UniqueHmodule module;
  void* api = nullptr;

  void release_api() {
    if (!api) return;
    virtual_call<ReleaseFn>(api, kReleaseSlot)(api);
    api = nullptr;
  }

  // 0 once the component is loaded and the API object obtained; else 7 or 1.
  Result load() {
    RegistryHandler key(HKEY_LOCAL_MACHINE);
    if (key.open(kComponentKey, RegistryHandler::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
    std::wstring path;
    if (key.read_text(L"x86", path) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
    module.reset(LoadLibraryW(path.c_str()));
    if (!module) return WEBMOAT_ERROR_GENERAL;
    auto get_instance = reinterpret_cast<GetInstanceFn>(GetProcAddress(module.get(), "QoraApiGetInstance"));
    if (!get_instance) {
      module.reset();
      return WEBMOAT_ERROR_GENERAL;
    }
    release_api();
    if (get_instance(&api, &kApiInterface, 0, 0) < 0) {
      api = nullptr;
      module.reset();
      return WEBMOAT_ERROR_GENERAL;
    }
    return WEBMOAT_OK;
  }

  std::int32_t ask() {
    if (!module && load() != WEBMOAT_OK) return 0;
    if (!api) return 0;
    void* feature = nullptr;
    if (virtual_call<GetFeatureFn>(api, kHoverlensFeatureSlot)(api, &feature) != 0 || !feature) return 0;
    const std::int32_t answer = virtual_call<AskFn>(feature, kAskSlot)(feature) & 0xFF;
    virtual_call<ReleaseFn>(feature, kReleaseSlot)(feature);
    return answer;
  }
};

Component& component() {
  static Component instance;  // constructed once, safely against concurrent first calls
  return instance;
}

}  // namespace

std::int32_t hoverlens_is_enabled() noexcept {
  try {
    Component& state = component();
    const std::lock_guard<StaticLock> guard(state.lock);
    return state.ask();
  } catch (...) {
    return 0;
  }
}

void hoverlens_release() noexcept {
  Component& state = component();
  const std::lock_guard<StaticLock> guard(state.lock);
  state.release_api();
}

}  // namespace webmoat
