/*
 * webmoat.dll: how a URL is classed by the local URL database.
 *
 * Plain C, usable from C and C++. Every function uses the C calling convention and
 * returns a 32-bit result code (qora_webmoat_hoverlens_is_enabled returns a truth
 * value). Any function may be called from any thread, at any time after the module is
 * loaded; nothing needs to be called first for a call to be safe. Strings are copied;
 * no pointer into host memory is kept.
 *
 * Typical use: qora_webmoat_init() once, qora_webmoat_classify() as often as needed
 * (also while an update runs), qora_webmoat_urldb_update() now and then.
 */
#ifndef WEBMOAT_H
#define WEBMOAT_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef WEBMOAT_BUILDING_DLL
#define WEBMOAT_API __declspec(dllexport)
#else
#define WEBMOAT_API __declspec(dllimport)
#endif
#define WEBMOAT_CALL __cdecl

/* Result codes. The numbers never change. */
enum {
  WEBMOAT_OK = 0,                      /* success; for a wait: nothing pending */
  WEBMOAT_ERROR_GENERAL = 1,           /* a system object failed, the URL is unusable, or an error stopped the work */
  WEBMOAT_ERROR_HTTP_REQUEST = 2,      /* the request to the feed server could not be sent */
  WEBMOAT_ERROR_FILE = 3,              /* a file or folder of the feed store could not be written */
  WEBMOAT_ERROR_STREAM = 4,            /* no installed feed, or it cannot be opened */
  WEBMOAT_ERROR_DATA = 5,              /* feed data does not decrypt, decompress, patch or parse */
  WEBMOAT_ERROR_HTTP_RESPONSE = 6,     /* the feed server's answer is unusable */
  WEBMOAT_ERROR_REGISTRY = 7,          /* a settings value cannot be read or written */
  WEBMOAT_ERROR_NOT_INITIALIZED = 8,   /* not initialised, or no feed loaded yet (classification) */
  WEBMOAT_ERROR_BUSY = 9,              /* an update is already going on */
  WEBMOAT_ERROR_INIT_RUNNING = 10,     /* a background initialisation is still running */
  WEBMOAT_ERROR_INVALID_ARGUMENT = 11  /* the verdict pointer is null */
};

/* Verdicts written by the classify functions. */
enum {
  WEBMOAT_VERDICT_NO_ENTRY = 1,
  WEBMOAT_VERDICT_CLASS_2 = 2,
  WEBMOAT_VERDICT_CLASS_3 = 3,
  WEBMOAT_VERDICT_CLASS_4 = 4
};

/* Called on the library's own background thread when an asynchronous initialisation
 * or update ends, with its result code and the host's user_data handed back untouched. */
typedef void(WEBMOAT_CALL* CompletionCallback)(int32_t result, void* user_data);

/* Initialises once (settings from the registry) and (re)loads the stored feed on every
 * call. Returns the load's result: on a fresh installation there is no feed yet
 * (WEBMOAT_ERROR_STREAM), which still counts as initialised; a foreground update then
 * fetches the first feed. Runs on the caller's thread. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_init(void);

/* qora_webmoat_init on a new thread, then callback(result, user_data) there.
 * `reserved` is never read. 0 started; 1 the thread cannot be created;
 * 10 a previous background initialisation still runs. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_init_async(void* reserved, CompletionCallback callback, void* user_data);

/* Waits without a time limit for the background initialisation and releases it.
 * 0 nothing pending or it ended; 1 the wait failed or its thread was never created.
 * The initialisation's own result reaches the host only through the callback. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_init_wait(void);

/* Stores the feed server URL (registry value "url") and uses it for the next download.
 * Always returns 0: the outcome of the store is not reported. A null URL is stored as
 * the empty text, which selects the built-in default at the next initialisation. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_set_feed_server_url(const wchar_t* url);

/* Whether the server's update interval is honoured (read at the next initialisation).
 * Only the low 8 bits of `supported` are read. 0 stored; 7 the registry refused. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_update_interval_support(int32_t supported);

/* Classifies a URL (UTF-16). On 0, *verdict holds WEBMOAT_VERDICT_*. 8 before a feed
 * is loaded (verdict untouched); 11 when verdict is null; 1 when an error stopped the
 * lookup. A null URL is the empty URL. Any number of threads may classify at once. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_classify(const wchar_t* url, int32_t* verdict);

/* As qora_webmoat_classify, for a URL in the calling thread's ANSI code page.
 * Returns 1 (WEBMOAT_ERROR_GENERAL) when the URL cannot be converted to UTF-16. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_classify_mb(const char* url, int32_t* verdict);

/* Asks the feed server for a newer feed and installs it, on the caller's thread; blocks
 * for as long as the download takes. 8 before initialisation; 9 when another process
 * or thread is updating; otherwise the update's result code. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_urldb_update(void);

/* Starts a background wait (up to about 12 seconds) for a feed that another process
 * stores, reloads it, then calls callback(result, user_data) on that thread.
 * 0 started; 1 the thread cannot be created; 8 not initialised; 9 one still runs. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_urldb_update_async(CompletionCallback callback, void* user_data);

/* Waits without a time limit for the background update and releases it.
 * 0 nothing pending or it ended; 1 the wait failed or its thread was never created. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_urldb_update_wait(void);

/* Non-zero (1..255) when the Hoverlens feature of the maker's suite is switched on;
 * 0 when it is off or the question cannot be asked. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_hoverlens_is_enabled(void);

/* Pointer types of the exports, for hosts that load the library with LoadLibrary and
 * find each function with GetProcAddress. */
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_async_fn)(void* reserved, CompletionCallback callback, void* user_data);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_wait_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_set_feed_server_url_fn)(const wchar_t* url);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_update_interval_support_fn)(int32_t supported);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_classify_fn)(const wchar_t* url, int32_t* verdict);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_classify_mb_fn)(const char* url, int32_t* verdict);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_async_fn)(CompletionCallback callback, void* user_data);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_wait_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_hoverlens_is_enabled_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* WEBMOAT_H */
