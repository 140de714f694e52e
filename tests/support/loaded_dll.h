// webmoat.dll (or its fault variant) loaded with LoadLibrary and its exports found with
// GetProcAddress, as a host that does not link the import library does. Used by the
// tests, the reliability host and the benchmark host; needs nothing but Windows and the
// public header, so programs without GoogleTest can use it too.
#pragma once

#include <windows.h>

#include <string>

#include "api/webmoat.h"

namespace webmoat::test {

// The exports; a null member is one the module does not export. complete() asks for the
// eleven that every build has had: version and status came later.
struct Exports {
  qora_webmoat_init_fn init = nullptr;
  qora_webmoat_init_async_fn init_async = nullptr;
  qora_webmoat_init_wait_fn init_wait = nullptr;
  qora_webmoat_set_feed_server_url_fn set_feed_server_url = nullptr;
  qora_webmoat_update_interval_support_fn update_interval_support = nullptr;
  qora_webmoat_classify_fn classify = nullptr;
  qora_webmoat_classify_mb_fn classify_mb = nullptr;
  qora_webmoat_urldb_update_fn urldb_update = nullptr;
  qora_webmoat_urldb_update_async_fn urldb_update_async = nullptr;
  qora_webmoat_urldb_update_wait_fn urldb_update_wait = nullptr;
  qora_webmoat_hoverlens_is_enabled_fn hoverlens_is_enabled = nullptr;
  qora_webmoat_version_fn version = nullptr;
  qora_webmoat_status_fn status = nullptr;

  bool complete() const {
    return init && init_async && init_wait && set_feed_server_url && update_interval_support && classify &&
           classify_mb && urldb_update && urldb_update_async && urldb_update_wait && hoverlens_is_enabled;
  }
};

// Owns one load of the module: freed in the destructor or by unload(). The function
// pointers are valid only while it is loaded.
class LoadedDll {
 public:
  LoadedDll() = default;
  explicit LoadedDll(const std::wstring& path) { load(path); }
  ~LoadedDll() { unload(); }
  LoadedDll(const LoadedDll&) = delete;
  LoadedDll& operator=(const LoadedDll&) = delete;

  // Loads `path` (after freeing any earlier load); true when it loaded.
  bool load(const std::wstring& path) {
    unload();
    module_ = LoadLibraryW(path.c_str());
    if (module_ == nullptr) return false;
    exports_.init = find<qora_webmoat_init_fn>("qora_webmoat_init");
    exports_.init_async = find<qora_webmoat_init_async_fn>("qora_webmoat_init_async");
    exports_.init_wait = find<qora_webmoat_init_wait_fn>("qora_webmoat_init_wait");
    exports_.set_feed_server_url = find<qora_webmoat_set_feed_server_url_fn>("qora_webmoat_set_feed_server_url");
    exports_.update_interval_support =
        find<qora_webmoat_update_interval_support_fn>("qora_webmoat_update_interval_support");
    exports_.classify = find<qora_webmoat_classify_fn>("qora_webmoat_classify");
    exports_.classify_mb = find<qora_webmoat_classify_mb_fn>("qora_webmoat_classify_mb");
    exports_.urldb_update = find<qora_webmoat_urldb_update_fn>("qora_webmoat_urldb_update");
    exports_.urldb_update_async = find<qora_webmoat_urldb_update_async_fn>("qora_webmoat_urldb_update_async");
    exports_.urldb_update_wait = find<qora_webmoat_urldb_update_wait_fn>("qora_webmoat_urldb_update_wait");
    exports_.hoverlens_is_enabled = find<qora_webmoat_hoverlens_is_enabled_fn>("qora_webmoat_hoverlens_is_enabled");
    exports_.version = find<qora_webmoat_version_fn>("qora_webmoat_version");
    exports_.status = find<qora_webmoat_status_fn>("qora_webmoat_status");
    return true;
  }
  void unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    exports_ = Exports();
  }

  bool loaded() const { return module_ != nullptr; }
  // Loaded, with every export found.
  bool complete() const { return loaded() && exports_.complete(); }
  const Exports& exports() const { return exports_; }
  const Exports* operator->() const { return &exports_; }

 private:
  template <typename Fn>
  Fn find(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }

  HMODULE module_ = nullptr;
  Exports exports_;
};

}  // namespace webmoat::test
