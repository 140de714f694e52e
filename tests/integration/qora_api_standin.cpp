// Stand-in for the maker's API component, for tests only: the same factory and the
// same table layout of virtual operations (stdcall throughout), with answers that the
// test sets through the cdecl exports below.
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// A negative factory_status makes the factory fail, and any nonzero feature_status makes
// get_feature fail. The initial zeros mean success with the answer 0.
struct Config {
  std::int32_t factory_status = 0;
  std::int32_t feature_status = 0;
  std::int32_t answer = 0;
} g_config;

// Running totals that standin_configure does not reset, so a test that changes the answers has to
// compare differences.
struct Counts {
  long factory = 0, get_feature = 0, ask = 0, release_feature = 0, release_api = 0;
} g_counts;

using Slot = void*;

// Objects here are static, so a release is counted and frees nothing. The unused parameter is the
// object pointer, which the caller passes as the first argument.
void __stdcall release_feature(void*) { ++g_counts.release_feature; }
std::int32_t __stdcall ask(void*) {
  ++g_counts.ask;
  return g_config.answer;
}
void __stdcall release_api(void*) { ++g_counts.release_api; }
std::int32_t __stdcall get_feature(void*, void** feature);

// The position in the table is the contract: release at 0 and ask at 3. Slots 1 and 2 are null, so
// calling them would crash.
Slot g_feature_table[4] = {reinterpret_cast<Slot>(release_feature), nullptr, nullptr, reinterpret_cast<Slot>(ask)};
Slot g_api_table[17] = {};
// Begins with a pointer to its table, as a C++ object with virtual functions does on Windows, so
// callers can use it as one.
struct Object {
  Slot* table;
} g_feature{g_feature_table}, g_api{g_api_table};

std::int32_t __stdcall get_feature(void*, void** feature) {
  ++g_counts.get_feature;
  // On failure *feature is left as the caller set it.
  if (g_config.feature_status != 0) return g_config.feature_status;
  *feature = &g_feature;
  return 0;
}

}  // namespace

extern "C" __declspec(dllexport) std::int32_t __stdcall QoraApiGetInstance(void** api, const GUID* interface_id,
                                                                          std::int32_t, std::int32_t) {
  static const GUID kExpected = {0x3C9B7E21, 0x8F4A, 0x4D6B, {0xA1, 0xC3, 0x5E, 0x7F, 0x9B, 0x2D, 0x4A, 0x68}};
  // Counted before the checks, so refused requests show up in the total as well.
  ++g_counts.factory;
  if (g_config.factory_status < 0 || std::memcmp(interface_id, &kExpected, sizeof kExpected) != 0) return -1;
  // The API table is filled here, before the object is handed out; until the first success its
  // slots are all null.
  g_api_table[0] = reinterpret_cast<Slot>(release_api);
  g_api_table[16] = reinterpret_cast<Slot>(get_feature);
  *api = &g_api;
  return 0;
}

extern "C" __declspec(dllexport) void __cdecl standin_configure(std::int32_t factory_status,
                                                               std::int32_t feature_status, std::int32_t answer) {
  g_config = {factory_status, feature_status, answer};
}

// The caller provides room for five values, and their order must match the index enum in the test
// that reads them.
extern "C" __declspec(dllexport) void __cdecl standin_counts(long* counts) {
  counts[0] = g_counts.factory;
  counts[1] = g_counts.get_feature;
  counts[2] = g_counts.ask;
  counts[3] = g_counts.release_feature;
  counts[4] = g_counts.release_api;
}
