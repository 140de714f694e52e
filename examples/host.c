/* A small C host of webmoat.dll: points the library at a feed server (when given one),
 * initialises it, fetches the feed in the foreground, then classifies each URL on a
 * thread of its own, all at once.
 *
 *     webmoat_example_c [--server FEED_SERVER_URL] URL...
 *
 * The URLs are taken as the command line gives them, in the ANSI code page, and so go
 * to qora_webmoat_classify_mb. The exit status is 0 when every URL was classified. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <webmoat.h>

#define MAX_URLS 64

struct lookup {
  const char* url;
  int32_t result;
  int32_t verdict;
};

static const char* verdict_text(int32_t verdict) {
  switch (verdict) {
    case WEBMOAT_VERDICT_NO_ENTRY: return "no entry";
    case WEBMOAT_VERDICT_CLASS_2: return "class 2 (ad domain)";
    case WEBMOAT_VERDICT_CLASS_3: return "class 3 (tracker)";
    case WEBMOAT_VERDICT_CLASS_4: return "class 4 (malware host)";
    default: return "unknown verdict";
  }
}

/* What the library knows of its feed: cheap, from any thread, without the network or
 * the registry, so a UI may show it on a timer. Its first field says how big the
 * caller's structure is. */
static void print_status(void) {
  webmoat_status status;
  char version[64 * 3];
  memset(&status, 0, sizeof status);
  status.size = sizeof status;
  if (qora_webmoat_status(&status) != WEBMOAT_OK) return;
  if (!WideCharToMultiByte(CP_UTF8, 0, status.installed_version, -1, version, sizeof version, NULL, NULL)) {
    version[0] = '\0';
  }
  printf("feed: version %s, %lu entries, %s\n", version, (unsigned long)status.table_entries,
         status.last_outcome == WEBMOAT_OUTCOME_CURRENT          ? "current"
         : status.last_outcome == WEBMOAT_OUTCOME_INSTALLED_FULL  ? "installed from a full download"
         : status.last_outcome == WEBMOAT_OUTCOME_INSTALLED_PATCH ? "installed from a patch"
                                                                  : "not updated");
}

/* Any number of threads may classify at once, also while an update runs. */
static DWORD WINAPI classify(LPVOID parameter) {
  struct lookup* lookup = (struct lookup*)parameter;
  lookup->result = qora_webmoat_classify_mb(lookup->url, &lookup->verdict);
  return 0;
}

int main(int argc, char** argv) {
  struct lookup lookups[MAX_URLS];
  HANDLE threads[MAX_URLS];
  int first = 1, count = 0, i, failed = 0;
  int32_t result;

  if (argc > 2 && strcmp(argv[1], "--server") == 0) {
    /* Stored in the user's settings; always 0. A real host does this once, at set-up. */
    wchar_t server[2048];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[2], -1, server, 2048)) return 2;
    qora_webmoat_set_feed_server_url(server);
    first = 3;
  }
  if (argc - first < 1 || argc - first > MAX_URLS) {
    fprintf(stderr, "usage: webmoat_example_c [--server FEED_SERVER_URL] URL... (at most %d)\n", MAX_URLS);
    return 2;
  }

  /* No feed on a fresh installation (4): still initialised, and the update fetches one. */
  result = qora_webmoat_init();
  printf("init: %d (%s)\n", (int)result, webmoat_result_text(result));
  /* Blocks while it downloads; 0 also when the feed is already current, 9 when another
   * process of this user is updating. The installed feed stays in use on a failure. */
  result = qora_webmoat_urldb_update();
  printf("update: %d (%s)\n", (int)result, webmoat_result_text(result));
  print_status();

  for (i = first; i < argc; ++i) {
    struct lookup* lookup = &lookups[count];
    lookup->url = argv[i];
    lookup->result = WEBMOAT_ERROR_GENERAL;
    lookup->verdict = 0;
    threads[count] = CreateThread(NULL, 0, classify, lookup, 0, NULL);
    if (!threads[count]) classify(lookup);
    ++count;
  }
  for (i = 0; i < count; ++i) {
    if (threads[i]) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
    }
    if (lookups[i].result == WEBMOAT_OK) {
      printf("%s: %s\n", lookups[i].url, verdict_text(lookups[i].verdict));
    } else {
      /* 8: no feed loaded yet, for instance when the first update failed. */
      printf("%s: not classified: %d (%s)\n", lookups[i].url, (int)lookups[i].result,
             webmoat_result_text(lookups[i].result));
      failed = 1;
    }
  }
  return failed;
}
