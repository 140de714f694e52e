// A small C++ host of webmoat.dll: initialises the library in the background and waits
// for its callback, fetches the feed in the foreground, then classifies the URLs from
// several threads at once with the wide export.
//
//     webmoat_example_cpp [--server FEED_SERVER_URL] URL...
//
// The exit status is 0 when every URL was classified.
#include <windows.h>

#include <webmoat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A command-line argument (ANSI code page) as UTF-16, as the wide exports take it.
std::wstring wide(const char* text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &result[0], length);
  result.resize(static_cast<std::size_t>(length - 1));
  return result;
}

const char* verdict_text(std::int32_t verdict) {
  switch (verdict) {
    case WEBMOAT_VERDICT_NO_ENTRY: return "no entry";
    case WEBMOAT_VERDICT_CLASS_2: return "class 2 (ad domain)";
    case WEBMOAT_VERDICT_CLASS_3: return "class 3 (tracker)";
    case WEBMOAT_VERDICT_CLASS_4: return "class 4 (malware host)";
    default: return "unknown verdict";
  }
}

struct Lookup {
  std::string url;
  std::int32_t result = WEBMOAT_ERROR_GENERAL;
  std::int32_t verdict = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--server") == 0) {
    qora_webmoat_set_feed_server_url(wide(argv[2]).c_str());  // always 0
    first = 3;
  }
  if (argc - first < 1) {
    std::fprintf(stderr, "usage: webmoat_example_cpp [--server FEED_SERVER_URL] URL...\n");
    return 2;
  }

  // The callback runs on the library's own thread, once, when the load has ended; it
  // may call the other exports, but must not unload the library.
  static std::int32_t loaded = -1;
  const WEBMOAT_COMPLETION_CALLBACK done = [](std::int32_t result, void*) { loaded = result; };
  std::int32_t result = qora_webmoat_init_async(nullptr, done, nullptr);
  if (result != WEBMOAT_OK) {
    std::printf("init_async: %d (%s)\n", static_cast<int>(result), webmoat_result_text(result));
    return 1;
  }
  qora_webmoat_init_wait();  // returns once the callback has run
  std::printf("init: %d (%s)\n", static_cast<int>(loaded), webmoat_result_text(loaded));

  result = qora_webmoat_urldb_update();
  std::printf("update: %d (%s)\n", static_cast<int>(result), webmoat_result_text(result));
  // What the library knows of its feed, cheaply and from any thread (a UI may poll it).
  webmoat_status status{};
  status.size = sizeof status;
  if (qora_webmoat_status(&status) == WEBMOAT_OK) {
    std::printf("feed: version %ls, %lu entries, %s\n", status.installed_version,
                static_cast<unsigned long>(status.table_entries),
                status.last_outcome == WEBMOAT_OUTCOME_CURRENT ? "current" : "updated");
  }

  std::vector<Lookup> lookups;
  for (int i = first; i < argc; ++i) lookups.push_back(Lookup{argv[i]});
  std::vector<std::thread> threads;
  for (Lookup& lookup : lookups) {
    threads.emplace_back([&lookup] {
      lookup.result = qora_webmoat_classify(wide(lookup.url.c_str()).c_str(), &lookup.verdict);
    });
  }
  for (std::thread& thread : threads) thread.join();

  int failed = 0;
  for (const Lookup& lookup : lookups) {
    if (lookup.result == WEBMOAT_OK) {
      std::printf("%s: %s\n", lookup.url.c_str(), verdict_text(lookup.verdict));
    } else {
      std::printf("%s: not classified: %d (%s)\n", lookup.url.c_str(), static_cast<int>(lookup.result),
                  webmoat_result_text(lookup.result));
      failed = 1;
    }
  }
  return failed;
}
