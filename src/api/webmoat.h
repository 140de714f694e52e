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
 *
 * How a URL is matched
 *
 * The library does not parse the URL. It removes a leading "http://" or "https://"
 * (in any case; one of them, once) and a fragment (from the first "#" on, unless the
 * "#" comes first), and leaves everything else as it is: no lower-casing of the host,
 * no removal of a port, of user information, of a query, of a trailing "." or "/",
 * no percent-decoding, no conversion of international host names. From what is left
 * it probes, in this order, the host text (everything before the first "/") and its
 * parent domains down to the last two labels, each prefix of the text before and
 * through every "/", and the whole text; the first key found gives the verdict. If
 * none is found, the same is tried once more with a leading "www." removed, or added
 * when there was none. Keys compare byte for byte, after the candidate has been
 * converted to the calling thread's ANSI code page (a character the code page lacks
 * becomes its default character, "?" for most).
 *
 * So pass the URL in its canonical form: scheme and host in lower case, the host in
 * its ASCII (punycode) form, without user information, default port or trailing dot,
 * and with "/" between the host and the path or query. With the key ok.example.com
 * (verdict 3) in the feed:
 *
 *     https://ok.example.com/page      3  (the host is a candidate)
 *     HTTPS://ok.example.com/          3  (the scheme is removed in any case)
 *     https://www.ok.example.com/      3  (its parent domain ok.example.com is one)
 *     https://OK.example.com/          no entry (OK.example.com is another key)
 *     https://ok.example.com:443/      no entry (the host text is ok.example.com:443)
 *     https://user:pw@ok.example.com/  no entry (user information stays in the host)
 *     https://ok.example.com./         no entry (the trailing dot stays)
 *     https://ok.example.com?q=1       no entry (no "/" ends the host text)
 *
 * The diagnostic log
 *
 * Every call writes one line of text to "toolbar_log.txt" in the folder that the
 * calling process's TEMP variable names (nothing when TEMP is unset): the export's
 * name, and for a classification the URL classified; while initialising and updating
 * also the settings key, the feed server URL, the installed and offered versions, the
 * feed file's path and the results of registry, file and network calls. Passwords in
 * URLs and the values of their query and fragment parameters are masked ("***"); the
 * rest of each URL is written as given, so the log shows every site the host asked
 * about. Before a line would take the file past 10 MiB it is renamed to
 * "toolbar_log.old.txt" (replacing an older one). A DLL built with the build setting
 * WEBMOAT_DIAGNOSTIC_LOG=OFF has every log line compiled out and writes no log file;
 * its exports behave otherwise the same.
 */
#ifndef WEBMOAT_H
#define WEBMOAT_H

#include <stddef.h> /* wchar_t */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef WEBMOAT_BUILDING_DLL
#define WEBMOAT_API __declspec(dllexport)
#else
#define WEBMOAT_API __declspec(dllimport)
#endif
#define WEBMOAT_CALL __cdecl

/* The version of this header, which is that of the DLL built with it. The DLL's own
 * version is in its version resource (FileVersion). */
#define WEBMOAT_VERSION_MAJOR 1
#define WEBMOAT_VERSION_MINOR 0
#define WEBMOAT_VERSION_PATCH 0
#define WEBMOAT_VERSION_STRING "1.0.0"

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
 * or update ends, with its result code and the host's user_data handed back untouched.
 * A callback must not unload the library (FreeLibrary): it runs in the library's thread.
 *
 * Unloading: a background initialisation or update keeps the module loaded until it
 * has ended. FreeLibrary from the host returns at once; the module leaves the process
 * when the background work is over (for an update's wait, after up to about 12 s). */
typedef void(WEBMOAT_CALL* WEBMOAT_COMPLETION_CALLBACK)(int32_t result, void* user_data);
/* The earlier name, kept for hosts written against it. A host whose own names clash
 * with it defines WEBMOAT_NO_LEGACY_NAMES before including this header. */
#ifndef WEBMOAT_NO_LEGACY_NAMES
typedef WEBMOAT_COMPLETION_CALLBACK CompletionCallback;
#endif

/* Initialises once (settings from the registry) and (re)loads the stored feed on every
 * call. Returns the load's result: on a fresh installation there is no feed yet
 * (WEBMOAT_ERROR_STREAM), which still counts as initialised; a foreground update then
 * fetches the first feed. Runs on the caller's thread. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_init(void);

/* qora_webmoat_init on a new thread, then callback(result, user_data) there.
 * `reserved` is never read. 0 started; 1 the thread cannot be created;
 * 10 a previous background initialisation still runs. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_init_async(void* reserved, WEBMOAT_COMPLETION_CALLBACK callback, void* user_data);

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
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_urldb_update_async(WEBMOAT_COMPLETION_CALLBACK callback, void* user_data);

/* Waits without a time limit for the background update and releases it.
 * 0 nothing pending or it ended; 1 the wait failed or its thread was never created. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_urldb_update_wait(void);

/* Non-zero (1..255) when the Hoverlens feature of the maker's suite is switched on;
 * 0 when it is off or the question cannot be asked. */
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_hoverlens_is_enabled(void);

/* The version of the DLL itself, as "MAJOR.MINOR.PATCH" (WEBMOAT_VERSION_STRING of the
 * header it was built with): a static string, never null. A host built with another
 * header can compare the two. Any thread, at any time. */
WEBMOAT_API const char* WEBMOAT_CALL qora_webmoat_version(void);

/* How the last foreground update of this process ended (webmoat_status.last_outcome). */
#define WEBMOAT_OUTCOME_NONE 0            /* none ran yet in this process */
#define WEBMOAT_OUTCOME_INSTALLED_FULL 1  /* installed a new version from a full download */
#define WEBMOAT_OUTCOME_INSTALLED_PATCH 2 /* installed a new version built from a patch */
#define WEBMOAT_OUTCOME_CURRENT 3         /* the server confirmed the installed version is the latest */
#define WEBMOAT_OUTCOME_REFUSED 4         /* the offer was refused for what its statement says */
#define WEBMOAT_OUTCOME_FAILED 5          /* any other failure; last_result says which */

/* What qora_webmoat_status reports. Set `size` to sizeof(webmoat_status) before the
 * call: a later version may add fields at the end, and the DLL fills only the fields
 * that fit in `size` bytes (the rest of the caller's structure stays as it was). Texts
 * end in a NUL, cut to fit. Times are seconds since 1970-01-01 00:00 UTC; 0 when none. */
typedef struct webmoat_status {
  uint32_t size;
  int32_t table_loaded;      /* 1 when a table is in place: classifications answer */
  uint64_t table_entries;    /* its entries (distinct keys) */
  uint64_t sequence;         /* the installed version's statement's sequence; 0 when it has none */
  int64_t last_update;       /* when the installed version was installed ("lastUpdate") */
  int64_t last_confirmed;    /* the last update that found the installed version the latest */
  int64_t next_update;       /* when the next update is due ("nextUpdate") */
  int32_t is_signed;         /* 1 when the installed version's statement is signed */
  int32_t last_outcome;      /* WEBMOAT_OUTCOME_*, of this process's last foreground update */
  int32_t last_result;       /* that update's result code */
  int32_t reserved;          /* 0 */
  wchar_t installed_version[64]; /* the installed version; empty when none */
  wchar_t offered_version[64];   /* the version the last update was offered; empty when none */
  wchar_t previous_version[64];  /* the version installed when that update began */
  wchar_t last_cause[160];       /* a refusal's cause, as its log line gives it ("unsigned: ...",
                                    "rollback: sequence 8 < 9, ..."); empty otherwise */
} webmoat_status;

/* Fills *status from what this process saw at its last load and update: no network, no
 * registry access, no wait on a running load or update; cheap enough for a UI timer.
 * Any thread. 0 filled; 8 filled, but not initialised yet (nothing is known); 11
 * status is null or status->size is smaller than the fields up to `last_cause`
 * (WEBMOAT_STATUS_MIN_SIZE). */
#define WEBMOAT_STATUS_MIN_SIZE (offsetof(webmoat_status, last_cause) + 160 * sizeof(wchar_t))
WEBMOAT_API int32_t WEBMOAT_CALL qora_webmoat_status(webmoat_status* status);

/* Pointer types of the exports, for hosts that load the DLL with LoadLibrary and look
 * the functions up by name with GetProcAddress. */
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_async_fn)(void* reserved, WEBMOAT_COMPLETION_CALLBACK callback,
                                                           void* user_data);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_init_wait_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_set_feed_server_url_fn)(const wchar_t* url);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_update_interval_support_fn)(int32_t supported);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_classify_fn)(const wchar_t* url, int32_t* verdict);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_classify_mb_fn)(const char* url, int32_t* verdict);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_async_fn)(WEBMOAT_COMPLETION_CALLBACK callback,
                                                                   void* user_data);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_urldb_update_wait_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_hoverlens_is_enabled_fn)(void);
typedef const char*(WEBMOAT_CALL* qora_webmoat_version_fn)(void);
typedef int32_t(WEBMOAT_CALL* qora_webmoat_status_fn)(webmoat_status* status);

/* The header's own functions: inline for C++, C99 and later; C89 has no inline keyword,
 * so there they are static functions (GCC and clang take __inline__, which keeps an
 * unused one from being warned about). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define WEBMOAT_INLINE static inline
#elif defined(_MSC_VER)
#define WEBMOAT_INLINE static __inline
#elif defined(__GNUC__)
#define WEBMOAT_INLINE static __inline__
#else
#define WEBMOAT_INLINE static
#endif

/* A short English text for a result code, for logs and messages; never null. It lives
 * in this header, not in the DLL. */
WEBMOAT_INLINE const char* webmoat_result_text(int32_t result) {
  switch (result) {
    case WEBMOAT_OK: return "ok";
    case WEBMOAT_ERROR_GENERAL: return "general error";
    case WEBMOAT_ERROR_HTTP_REQUEST: return "the request to the feed server could not be sent";
    case WEBMOAT_ERROR_FILE: return "a feed file could not be written";
    case WEBMOAT_ERROR_STREAM: return "no installed feed, or it cannot be opened";
    case WEBMOAT_ERROR_DATA: return "bad feed data";
    case WEBMOAT_ERROR_HTTP_RESPONSE: return "unusable answer from the feed server";
    case WEBMOAT_ERROR_REGISTRY: return "registry error";
    case WEBMOAT_ERROR_NOT_INITIALIZED: return "not initialised, or no feed loaded";
    case WEBMOAT_ERROR_BUSY: return "an update is already going on";
    case WEBMOAT_ERROR_INIT_RUNNING: return "a background initialisation is still running";
    case WEBMOAT_ERROR_INVALID_ARGUMENT: return "invalid argument";
    default: return "unknown result code";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* WEBMOAT_H */
