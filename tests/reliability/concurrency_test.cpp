// Concurrency through the exports of webmoat.dll, loaded as a host loads it: host
// threads classifying while the feed is reloaded and background updates come and go,
// and two processes updating at the same moment.
#include <windows.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "api/webmoat.h"
#include "core/folders.h"
#include "core/handle.h"
#include "reliability/child_process.h"
#include "reliability/feed_files.h"
#include "reliability/process_threads.h"
#include "support/feed_servers.h"
#include "support/loaded_dll.h"

namespace webmoat {
namespace {

constexpr int kClassifyThreads = 8;
constexpr int kReloads = 1000;
// The address space left to an update, swept across what its read-back and reload need.
constexpr long kSqueezeFromKb = 32 << 10;
constexpr long kSqueezeToKb = 64 << 10;
constexpr long kSqueezeStepKb = 1 << 10;
// What an update needs varies from run to run by more than 16 MiB (in one run it
// installed with 45 MiB left and failed with 61 MiB), with the helper threads' timing:
// a run could install at every step of the sweep. These squeezes leave too little for
// any run, so the failure path always runs.
constexpr long kTooLittleKb[] = {8 << 10, 16 << 10};

// The squeezes of one sweep, in KB: the ones that leave too little, then the steps.
std::vector<long> squeezes_kb() {
  std::vector<long> squeezes(std::begin(kTooLittleKb), std::end(kTooLittleKb));
  for (long kb = kSqueezeFromKb; kb <= kSqueezeToKb; kb += kSqueezeStepKb) squeezes.push_back(kb);
  return squeezes;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring dll_path() { return L"Z:" + test::env_text(L"WEBMOAT_BINARY_DIR") + L"/webmoat.dll"; }

// Two tables that the probe keys tell apart, each long enough that a reload takes a
// while: "a.example" changes its class, "only-a" and "only-b" exist in one table only.
std::string table_text(char which) {
  std::string text = which == 'a' ? "a.example\t2\nonly-a.example\t3\n" : "a.example\t3\nonly-b.example\t2\n";
  text += "shared.example\t4\n";
  return text + test::database_text(5000, which);
}

// Every answer a probe may get: from table A or from table B.
const std::map<std::wstring, std::set<int32_t>> kAllowed = {
    {L"a.example", {2, 3}},      {L"http://www.a.example/x", {2, 3}}, {L"only-a.example", {3, 1}},
    {L"only-b.example", {1, 2}}, {L"shared.example/page", {4}},       {L"nowhere.example", {1}},
};

// Open handles of this process. Wine's GetProcessHandleCount answers 0, but Wine hands
// out the lowest free handle value, so 256 fresh handles end just past the ones in use.
long handles_of_this_process() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<long>(count);
  constexpr int kProbes = 256;
  HANDLE probes[kProbes];
  std::uintptr_t highest = 0;
  for (HANDLE& probe : probes) {
    probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    highest = std::max(highest, reinterpret_cast<std::uintptr_t>(probe));
  }
  for (HANDLE probe : probes) CloseHandle(probe);
  return static_cast<long>(highest / 4) + 1 - kProbes;
}

bool heaps_valid() {
  if (_heapchk() != _HEAPOK) return false;
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapValidate(heaps[i], 0, nullptr)) return false;
  }
  return true;
}

struct AsyncTally {
  std::atomic<int> callbacks{0};
  std::atomic<int> failed{0};
};

void __cdecl on_update_done(int32_t result, void* user_data) {
  auto* tally = static_cast<AsyncTally*>(user_data);
  if (result != WEBMOAT_OK) ++tally->failed;
  ++tally->callbacks;
}

class ConcurrencyTest : public testing::Test {
 protected:
  // Points the library at `server`, which offers `version` (the file `offered`) after
  // a query answered `delay` seconds late, the file's bytes coming `trickle` seconds apart.
  bool offer(test::TestServer& server, const char* version, const std::string& offered, double delay = 0,
             double trickle = 0) {
    return sandbox_.set_string(L"url", server.url("/query")) && server.reset() &&
           server.script("[{\"method\": \"POST\", \"path\": \"/query\", \"status\": 302, \"delay\": " +
                         std::to_string(delay) +
                         ", \"headers\": ["
                         "[\"Location\", \"{base}/download\"], [\"X-QORA-Webmoat-Version\", \"" + version + "\"], "
                         "[\"X-QORA-Webmoat-Interval\", \"24\"]]}, "
                         "{\"method\": \"GET\", \"path\": \"/download\", " +
                         (trickle > 0 ? "\"trickle\": " + std::to_string(trickle) + ", " : std::string()) +
                         "\"body_hex\": \"" + test::hex(offered) + "\"}]");
  }
  bool install_only_a() {
    test::forget_feeds(sandbox_);
    return test::install_version(sandbox_, L"a", test::feed_file_bytes(table_text('a')));
  }

  test::SandboxProduct sandbox_;
  test::TempFolder scratch_;
};

TEST_F(ConcurrencyTest, ClassifyWhileReloadingAndUpdatingInTheBackground) {
  ASSERT_TRUE(test::install_version(sandbox_, L"b", test::feed_file_bytes(table_text('b'))));
  ASSERT_TRUE(test::install_version(sandbox_, L"a", test::feed_file_bytes(table_text('a'))));
  test::LoadedDll dll(dll_path());
  ASSERT_TRUE(dll.complete());
  const auto init = dll->init;
  const auto classify = dll->classify;
  const auto update_async = dll->urldb_update_async;
  const auto update_wait = dll->urldb_update_wait;
  ASSERT_EQ(init(), WEBMOAT_OK);
  sandbox_.clear_log();
  test::ScopedEnv quiet;
  quiet.unset(L"TEMP");  // a log line per call would make the log, not the library, the bottleneck
  const int threads_before = test::threads_of_this_process();
  const long handles_before = handles_of_this_process();

  std::atomic<bool> stop{false};
  std::atomic<long long> answers{0}, wrong{0}, from_a{0}, from_b{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kClassifyThreads; ++t) {
    hosts.emplace_back([&, t] {
      auto probe = kAllowed.begin();
      std::advance(probe, t % kAllowed.size());
      while (!stop) {
        int32_t verdict = 0;
        const int32_t result = classify(probe->first.c_str(), &verdict);
        ++answers;
        if (result != WEBMOAT_OK || !probe->second.count(verdict)) ++wrong;
        if (probe->first == L"a.example") ++(verdict == 2 ? from_a : from_b);
        if (++probe == kAllowed.end()) probe = kAllowed.begin();
      }
    });
  }

  AsyncTally tally;
  std::atomic<int> started{0}, busy{0}, waited{0};
  std::atomic<bool> reloading{true};
  std::thread background([&] {
    for (int i = 0; reloading; ++i) {
      const int32_t result = update_async(on_update_done, &tally);
      if (result == WEBMOAT_OK) ++started;
      if (result == WEBMOAT_ERROR_BUSY) ++busy;
      if (i % 3 == 0 && update_wait() == WEBMOAT_OK) ++waited;  // otherwise a classification reaps it
      Sleep(10);
    }
  });

  int reloads_ok = 0;
  const std::wstring marker = sandbox_.feed_folder() + L"\\marker";
  for (int i = 0; i < kReloads; ++i) {
    sandbox_.set_string(L"version", i % 2 ? L"b" : L"a");
    if (init() == WEBMOAT_OK) ++reloads_ok;
    // A file appears and goes in the feed folder: what ends a background update's wait.
    test::write_file(marker, "x");
    DeleteFileW(marker.c_str());
  }
  reloading = false;
  background.join();
  EXPECT_EQ(update_wait(), WEBMOAT_OK);
  stop = true;
  for (std::thread& host : hosts) host.join();

  const int threads_after = test::threads_settled_at_most(threads_before);
  const long handles_after = handles_of_this_process();
  std::printf("[ figures  ] %d classifying threads: %lld answers (%lld from table A, %lld from table B), "
              "%lld wrong; %d of %d reloads succeeded; background updates: %d started, %d callbacks (%d not 0), "
              "%d refused as busy, %d waits (a classification reaps the others); threads %d before, %d after; "
              "handles %ld before, %ld after\n",
              kClassifyThreads, answers.load(), from_a.load(), from_b.load(), wrong.load(), reloads_ok, kReloads,
              started.load(), tally.callbacks.load(), tally.failed.load(), busy.load(), waited.load(), threads_before,
              threads_after, handles_before, handles_after);
  std::fflush(stdout);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(from_a, 0);
  EXPECT_GT(from_b, 0);
  EXPECT_EQ(reloads_ok, kReloads);
  EXPECT_GT(started, 0);
  EXPECT_EQ(tally.callbacks, started);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_LE(threads_after, threads_before);
  EXPECT_LE(handles_after, handles_before + 8);  // the platform may keep a few of its own
  EXPECT_TRUE(heaps_valid());
  dll.unload();
  EXPECT_LE(test::threads_settled_at_most(threads_before), threads_before);
}

TEST_F(ConcurrencyTest, TwoProcessesUpdateAtOnceAndExactlyOneDoes) {
  test::TestServer server;
  ASSERT_NE(server.port(), 0u) << "run through run_with_test_server.py";
  const std::string offered = test::feed_file_bytes(table_text('b'));
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe") + L" init update";
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  int updated = 0, refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The query is answered slowly, so that the other process tries while this one holds the lock.
    ASSERT_TRUE(install_only_a());
    ASSERT_TRUE(offer(server, "b", offered, 1.5));
    test::ChildProcess first, second;
    ASSERT_TRUE(first.start(host, scratch_.path() + L"\\first.txt"));
    ASSERT_TRUE(second.start(host, scratch_.path() + L"\\second.txt"));
    std::multiset<int> results;
    for (test::ChildProcess* child : {&first, &second}) {
      const test::ChildOutcome outcome = child->wait(60000);
      std::istringstream lines(outcome.output);
      std::string word;
      int result = -1;
      while (lines >> word) {
        if (word == "update") lines >> result;
      }
      results.insert(result);
    }
    EXPECT_EQ(results, (std::multiset<int>{WEBMOAT_OK, WEBMOAT_ERROR_BUSY}));
    EXPECT_EQ(server.request_count(), 2);  // one query, one download
    EXPECT_EQ(sandbox_.string_value(L"version"), L"b");
    updated += static_cast<int>(results.count(WEBMOAT_OK));
    refused += static_cast<int>(results.count(WEBMOAT_ERROR_BUSY));
  }
  std::printf("[ figures  ] two processes updating at once, 20 rounds: %d updates, %d answered 9 (busy)\n", updated,
              refused);
}

// A background update that answers 0 has loaded what the updating process installed.
// Process A updates in the foreground against a slow server; process B waits in the
// background meanwhile. A's download file appears long before A switches "version": a
// reload then would load the old feed and answer 0 all the same.
TEST_F(ConcurrencyTest, BackgroundUpdateLoadsWhatAnotherProcessInstalled) {
  test::TestServer server;
  ASSERT_NE(server.port(), 0u) << "run through run_with_test_server.py";
  // The body trickles in, so A takes over a second from creating the file to installing it.
  const std::string offered = test::feed_file_bytes("a.example\t3\nonly-b.example\t2\n");
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe");
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(install_only_a());
    ASSERT_TRUE(offer(server, "b", offered, 1, 1.5 / offered.size()));
    test::ChildProcess updating, waiting;
    ASSERT_TRUE(updating.start(host + L" init update", scratch_.path() + L"\\updating.txt"));
    ASSERT_TRUE(waiting.start(host + L" init update-async classify a.example", scratch_.path() + L"\\waiting.txt"));
    const test::ChildOutcome updated = updating.wait(60000);
    const test::ChildOutcome waited = waiting.wait(60000);
    ASSERT_TRUE(updated.finished) << updated.output;
    ASSERT_TRUE(waited.finished) << waited.output;
    ASSERT_NE(updated.output.find("update 0"), std::string::npos) << updated.output;
    const std::size_t answer = waited.output.find("update-async ");
    ASSERT_NE(answer, std::string::npos) << waited.output;
    std::printf("[ figures  ] background update while another process installs: %s",
                waited.output.substr(answer).c_str());
    EXPECT_EQ(waited.output.find("update-async 0 "), answer) << waited.output;
    EXPECT_NE(waited.output.find("classify a.example 0 3"), std::string::npos)
        << "answered from the old table: " << waited.output;
  }
}

// An obsolete file that another process holds when an update would delete it keeps
// what names it, and a later update deletes it.
TEST_F(ConcurrencyTest, ObsoleteFileHeldAtItsDeletionGoesAtALaterUpdate) {
  test::TestServer server;
  ASSERT_NE(server.port(), 0u) << "run through run_with_test_server.py";
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe");
  const std::wstring obsolete = sandbox_.feed_folder() + L"\\l_o.db";
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  test::forget_feeds(sandbox_);
  ASSERT_TRUE(test::install_version(sandbox_, L"o", test::feed_file_bytes(table_text('a'))));
  ASSERT_TRUE(test::install_version(sandbox_, L"a", test::feed_file_bytes(table_text('a'))));
  ASSERT_TRUE(sandbox_.set_string(L"obsolete", L"o"));

  const std::wstring held = scratch_.path() + L"\\holder.txt";
  test::ChildProcess holder;
  ASSERT_TRUE(holder.start(host + L" hold " + test::quoted(obsolete) + L" 3000", held));
  for (int i = 0; i < 200 && test::read_file(held).find("held") == std::string::npos; ++i) Sleep(25);
  ASSERT_NE(test::read_file(held).find("held 0 "), std::string::npos) << test::read_file(held);
  ASSERT_TRUE(offer(server, "b", test::feed_file_bytes(table_text('b'))));
  const test::ChildOutcome first = test::run_child(host + L" init update", scratch_.path() + L"\\first.txt", 60000);
  holder.wait(30000);
  ASSERT_NE(first.output.find("update 0"), std::string::npos) << first.output;
  EXPECT_TRUE(exists(obsolete));
  EXPECT_TRUE(sandbox_.has_value(L"o_sig")) << "nothing names the file that stayed";
  EXPECT_EQ(sandbox_.string_value(L"obsolete"), L"a");

  ASSERT_TRUE(offer(server, "c", test::feed_file_bytes(table_text('a'))));
  const test::ChildOutcome second = test::run_child(host + L" init update", scratch_.path() + L"\\second.txt", 60000);
  ASSERT_NE(second.output.find("update 0"), std::string::npos) << second.output;
  EXPECT_FALSE(exists(obsolete)) << "orphaned";
  EXPECT_FALSE(sandbox_.has_value(L"o_sig"));
  EXPECT_FALSE(exists(sandbox_.feed_folder() + L"\\l_a.db"));
  EXPECT_FALSE(sandbox_.has_value(L"a_sig"));
  EXPECT_TRUE(exists(sandbox_.feed_folder() + L"\\l_b.db"));
  EXPECT_TRUE(sandbox_.has_value(L"b_sig"));
  EXPECT_EQ(sandbox_.string_value(L"version"), L"c");
  EXPECT_EQ(sandbox_.string_value(L"obsolete"), L"b");
}

// The results a host printed for one kind of step, in order ("init" -> {4, 0}).
std::vector<int> results_of(const std::string& output, const std::string& step) {
  std::vector<int> results;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    int result = 0;
    if (words >> word && word == step && words >> result) results.push_back(result);
  }
  return results;
}

// A load that cannot complete for a moment proves nothing about the feed: the installed
// version must survive it, and load in the same host (or the next one) once the moment
// has passed. A load that only the low-memory bzip2 decoder has room for completes at once.
TEST_F(ConcurrencyTest, InstalledFeedSurvivesALoadThatCannotComplete) {
  enum class Moment {
    held,          // another process holds the feed file with share mode 0 for 4 s
    squeezed,      // the host itself has no address space left
    folder_away,   // the feed folder is renamed away until the host has ended
    file_for_folder,  // ... and a file of its name stands in its place
    fragmented,    // the host's free address space is cut into pieces
  };
  struct Row {
    const char* name;
    Moment moment;
    const wchar_t* steps;  // of the host that loads
    bool hindered;         // the first init fails
    std::string text;      // of the installed feed
  };
  const std::string large = "a.example\t2\n" + test::database_text(300000);
  const Row rows[] = {
      {"file held by another process for 4 s", Moment::held, L" init sleep 4500", true, large},
      {"1 MB of address space left", Moment::squeezed, L" squeeze 1024 init release", true, large},
      // A feed of one bzip2 block: the fast decoder needs one 2 MB array, the low-memory
      // one 1 MB and 250 KB. The host keeps the platform's cryptography loaded (it needs
      // more room than that to load).
      {"free address space in pieces of 1.5 MB", Moment::fragmented, L" cryptoapi fragment 1536 16 init release",
       false, "a.example\t2\n" + test::database_text(2000)},
      // Without a host keeping it loaded, the platform's cryptography finds no room to
      // load: a failure of the platform, which says nothing about the feed's bytes.
      {"free address space in pieces of 1.5 MB, the platform's cryptography not loaded", Moment::fragmented,
       L" fragment 1536 16 init release", true, "a.example\t2\n" + test::database_text(2000)},
      {"feed folder renamed away for a moment", Moment::folder_away, L" init", true, large},
      {"a file where the feed folder was", Moment::file_for_folder, L" init", true, large},
  };
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe");
  const std::wstring feed = sandbox_.feed_folder() + L"\\l_a.db";
  const std::wstring away = sandbox_.feed_folder() + L".away";
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#ifdef _WIN64
    // Squeezing or fragmenting a 64-bit process's terabytes is no memory shortage a
    // 64-bit host meets; those rows are ones of a 32-bit address space. Under Wine,
    // reserving it all also takes minutes and gigabytes of the machine's memory (its
    // page bookkeeping grows with the space reserved).
    if (row.moment == Moment::squeezed || row.moment == Moment::fragmented) continue;
#endif
    test::forget_feeds(sandbox_);
    ASSERT_TRUE(test::install_version(sandbox_, L"a", test::feed_file_bytes(row.text)));
    test::ChildProcess holder;
    const bool moved = row.moment == Moment::folder_away || row.moment == Moment::file_for_folder;
    if (row.moment == Moment::held) {
      const std::wstring output = scratch_.path() + L"\\holder.txt";
      ASSERT_TRUE(holder.start(host + L" hold " + test::quoted(feed) + L" 4000", output));
      for (int i = 0; i < 200 && test::read_file(output).find("held") == std::string::npos; ++i) Sleep(25);
      ASSERT_EQ(results_of(test::read_file(output), "held"), std::vector<int>{0}) << test::read_file(output);
    } else if (moved) {
      ASSERT_TRUE(MoveFileW(sandbox_.feed_folder().c_str(), away.c_str()));
      if (row.moment == Moment::file_for_folder) {
        ASSERT_TRUE(test::write_file(sandbox_.feed_folder(), "not a folder"));
      }
    }
    std::wstring steps = row.steps;
    if (!moved) steps += L" init classify a.example";
    test::ChildOutcome loaded = test::run_child(host + steps, scratch_.path() + L"\\host.txt", 60000);
    if (row.moment == Moment::held) holder.wait(30000);
    ASSERT_TRUE(loaded.finished) << loaded.output;
    std::vector<int> inits = results_of(loaded.output, "init");
    if (moved) {
      // Back as it was; then the next host.
      if (row.moment == Moment::file_for_folder) {
        ASSERT_TRUE(DeleteFileW(sandbox_.feed_folder().c_str()));
      }
      ASSERT_TRUE(MoveFileW(away.c_str(), sandbox_.feed_folder().c_str()));
      loaded = test::run_child(host + L" init classify a.example", scratch_.path() + L"\\host.txt", 60000);
      ASSERT_TRUE(loaded.finished) << loaded.output;
      for (const int init : results_of(loaded.output, "init")) inits.push_back(init);
    }
    ASSERT_EQ(inits.size(), 2u) << loaded.output;
    if (row.hindered) {
      EXPECT_NE(inits[0], WEBMOAT_OK) << "the load was not hindered: " << loaded.output;
      EXPECT_NE(inits[0], WEBMOAT_ERROR_DATA) << "the feed's bytes were blamed: " << loaded.output;
    } else {
      EXPECT_EQ(inits[0], WEBMOAT_OK) << loaded.output;
    }
    std::printf("[ figures  ] %s: init %d, then %d once it passed\n", row.name, inits[0], inits[1]);
    EXPECT_EQ(sandbox_.string_value(L"version"), L"a");
    EXPECT_TRUE(sandbox_.has_value(L"a_sig"));
    EXPECT_NE(GetFileAttributesW(feed.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(inits[1], WEBMOAT_OK) << loaded.output;
    EXPECT_NE(loaded.output.find("classify a.example 0 2"), std::string::npos) << loaded.output;
  }
}

// Callbacks that wait for each other: the init's callback starts a background update and
// waits for it, and the update's callback waits for the init. A wait on any of the
// library's background threads is refused at once (1), so neither waits for ever.
struct CrossedWaits {
  const test::LoadedDll* dll = nullptr;
  std::atomic<int32_t> update_wait{-1};  // from the init's callback
  std::atomic<int32_t> init_wait{-1};    // from the update's callback
  std::atomic<int> done{0};
};

void __cdecl update_waits_for_init(int32_t, void* user_data) {
  auto* crossed = static_cast<CrossedWaits*>(user_data);
  crossed->init_wait = (*crossed->dll)->init_wait();
  ++crossed->done;
}

void __cdecl init_waits_for_update(int32_t, void* user_data) {
  auto* crossed = static_cast<CrossedWaits*>(user_data);
  if ((*crossed->dll)->urldb_update_async(update_waits_for_init, crossed) != WEBMOAT_OK) return;
  crossed->update_wait = (*crossed->dll)->urldb_update_wait();
  ++crossed->done;
}

TEST_F(ConcurrencyTest, CallbacksThatWaitForEachOtherDoNotDeadlock) {
  ASSERT_TRUE(install_only_a());
  test::LoadedDll dll;
  ASSERT_TRUE(dll.load(dll_path()));
  ASSERT_EQ(dll->init(), WEBMOAT_OK);
  CrossedWaits crossed;
  crossed.dll = &dll;
  ASSERT_EQ(dll->init_async(nullptr, init_waits_for_update, &crossed), WEBMOAT_OK);
  // The background update itself waits up to about 12 s for another process's feed.
  for (int i = 0; i < 300 && crossed.done < 2; ++i) Sleep(100);
  if (crossed.done < 2) {
    ADD_FAILURE() << "the callbacks still wait for each other after 30 s";
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);  // the threads never end: no unload could
  }
  EXPECT_EQ(crossed.update_wait, WEBMOAT_ERROR_GENERAL);
  EXPECT_EQ(crossed.init_wait, WEBMOAT_ERROR_GENERAL);
  // From a host thread both waits are still waits.
  EXPECT_EQ(dll->init_wait(), WEBMOAT_OK);
  EXPECT_EQ(dll->urldb_update_wait(), WEBMOAT_OK);
}

// Both lock names can be computed by anyone. An object of another kind under either
// keeps updates out as a holder would (9, with a log line that names it), and the
// folder's global name taken never sends the update to the session's name instead.
TEST_F(ConcurrencyTest, SquattedLockNamesAnswerBusy) {
  // A lock name of this test's own: APPDATA names the first, the product the second.
  test::ScopedEnv env;
  env.set(L"APPDATA", scratch_.path());
  ASSERT_TRUE(install_only_a());
  ASSERT_TRUE(sandbox_.set_string(L"url", L"http://127.0.0.1:9/query"));  // refused at once
  const std::wstring first = update_lock_name();
  const std::wstring global = folder_lock_name(L"Global\\", sandbox_.feed_folder());
  struct Row {
    const char* name;
    std::wstring lock;
    bool event;  // else a semaphore
    const char* logged;
  };
  const Row rows[] = {
      {"the first name as an event", first, true, "taken by an event"},
      {"the first name as a semaphore", first, false, "taken by a semaphore"},
      {"the folder's global name as an event", global, true, "taken by an event"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueHandle squatter(row.event ? CreateEventW(nullptr, TRUE, FALSE, row.lock.c_str())
                                    : CreateSemaphoreW(nullptr, 0, 1, row.lock.c_str()));
    ASSERT_TRUE(squatter);
    // A library of its own for each row: a mutex it once opened keeps the name its own.
    test::LoadedDll dll;
    ASSERT_TRUE(dll.load(dll_path()));
    ASSERT_EQ(dll->init(), WEBMOAT_OK);
    sandbox_.clear_log();
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(dll->urldb_update(), WEBMOAT_ERROR_BUSY);
    const std::string log = sandbox_.log();
    EXPECT_NE(log.find(std::string(row.logged) + " = |"), std::string::npos) << log;
    EXPECT_FALSE(UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, folder_lock_name(L"Local\\", sandbox_.feed_folder()).c_str())))
        << "fell back to the session's name";
    squatter.reset();
    EXPECT_NE(dll->urldb_update(), WEBMOAT_ERROR_BUSY);
  }
}

// An update never switches "version" to a feed that the updating process cannot load.
// With less and less address space left, each update either installs the new version
// and answers from it at once, or fails and keeps the old one; a fresh process loads
// whichever is installed.
TEST_F(ConcurrencyTest, UpdateShortOfMemoryInstallsOnlyWhatItLoads) {
#ifdef _WIN64
  // The squeezes leave 8 to 64 MiB of a 2 GB address space; a 64-bit process has
  // terabytes, and reserving them piece by piece tells nothing about an update.
  GTEST_SKIP() << "a 32-bit address-space squeeze: nothing to squeeze in a 64-bit process";
#endif
  test::TestServer server;
  ASSERT_NE(server.port(), 0u) << "run through run_with_test_server.py";
  const std::string offered = test::feed_file_bytes(table_text('b') + test::database_text(300000, 5));
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe");
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  std::map<std::string, std::vector<long>> outcomes;  // what happened, at which squeezes
  for (const long kb : squeezes_kb()) {
    SCOPED_TRACE(kb);
    ASSERT_TRUE(install_only_a());
    ASSERT_TRUE(offer(server, "b", offered));
    const test::ChildOutcome updating =
        test::run_child(host + L" init squeeze " + std::to_wstring(kb) + L" update release classify a.example",
                        scratch_.path() + L"\\updating.txt", 120000);
    ASSERT_TRUE(updating.finished) << updating.output;
    const std::vector<int> updates = results_of(updating.output, "update");
    ASSERT_EQ(updates.size(), 1u) << updating.output;
    const std::wstring version = sandbox_.string_value(L"version");
    const bool installed = version == L"b";
    EXPECT_TRUE(installed || version == L"a") << "nothing installed: " << updating.output;
    EXPECT_EQ(updates[0] == WEBMOAT_OK, installed) << updating.output;
    // The offered feed is sound: a shortage answers 1 (or the failure of the request), never "bad data".
    EXPECT_NE(updates[0], WEBMOAT_ERROR_DATA) << "the feed's bytes were blamed: " << updating.output;
    EXPECT_NE(updating.output.find(installed ? "classify a.example 0 3" : "classify a.example 0 2"), std::string::npos)
        << "installed " << std::string(version.begin(), version.end()) << ", loaded otherwise: " << updating.output;
    EXPECT_TRUE(sandbox_.has_value(version + L"_sig"));
    const test::ChildOutcome fresh =
        test::run_child(host + L" init classify a.example", scratch_.path() + L"\\fresh.txt", 60000);
    EXPECT_NE(fresh.output.find(installed ? "classify a.example 0 3" : "classify a.example 0 2"), std::string::npos)
        << fresh.output;
    outcomes[installed ? "installed" : "update " + std::to_string(updates[0]) + ", kept"].push_back(kb);
  }
  std::printf("[ figures  ] update of a %zu-byte feed file with little address space left:", offered.size());
  for (const auto& [outcome, squeezes] : outcomes) {
    std::printf(" %s at %zu squeezes (between %ld and %ld KB);", outcome.c_str(), squeezes.size(), squeezes.front(),
                squeezes.back());
  }
  std::printf("\n");
  EXPECT_TRUE(outcomes.count("installed")) << "no squeeze left room for the update";
  // The sweep shows something only if some squeeze also left too little: the failure path ran.
  EXPECT_LT(outcomes.count("installed"), outcomes.size()) << "every squeeze left room for the update";
}

// A host that unloads the library at any moment of a first load: FreeLibrary returns at
// once, and the module leaves the process when the load is over. Each unload runs in
// a host process of its own, so a hang shows as a child that does not end. A second
// host at each moment returns from main right after FreeLibrary: its process must end
// whatever the library's thread is doing then.
TEST_F(ConcurrencyTest, UnloadAtEveryMomentOfAReload) {
  ASSERT_TRUE(test::install_version(sandbox_, L"a", test::feed_file_bytes(test::database_text(300000, 7))));
  // No init before: the background initialisation is the first load, which decodes the
  // feed (a reload of the same file would keep the table and end at once).
  const std::wstring host = test::quoted(test::own_folder() + L"reliability_host.exe") + L" ";
  test::ScopedEnv env;
  env.set(L"WEBMOAT_DLL", dll_path());
  int ended = 0, exited = 0;
  DWORD slowest_free = 0, slowest_exit = 0;
  long slowest_gone = 0;
  for (int delay = 0; delay <= 300; delay += 10) {
    SCOPED_TRACE(delay);
    test::ChildProcess child;
    ASSERT_TRUE(child.start(host + L"unload-during-init " + std::to_wstring(delay), scratch_.path() + L"\\unload.txt"));
    const test::ChildOutcome outcome = child.wait(30000);
    ASSERT_TRUE(outcome.finished) << "the host hung in FreeLibrary:\n" << outcome.output;
    EXPECT_EQ(outcome.exit_code, 0u) << outcome.output;
    std::istringstream words(outcome.output.substr(outcome.output.find("unload ")));
    std::string word, started;
    int at = -1;
    DWORD free_ms = 0;
    long gone_ms = -1;
    words >> word >> at >> free_ms >> gone_ms >> started;
    EXPECT_EQ(at, delay) << outcome.output;
    EXPECT_EQ(started, "(started") << outcome.output;
    EXPECT_NE(outcome.output.find("(started 0)"), std::string::npos) << "no background reload: " << outcome.output;
    EXPECT_GE(gone_ms, 0) << "the module stayed loaded: " << outcome.output;
    // FreeLibrary gives up the host's reference and returns; the reload goes on without it.
    EXPECT_LT(free_ms, 1000u) << "FreeLibrary waited for the reload: " << outcome.output;
    slowest_free = std::max(slowest_free, free_ms);
    slowest_gone = std::max(slowest_gone, gone_ms);
    ++ended;

    test::ChildProcess exiting;
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(exiting.start(host + L"unload-and-exit " + std::to_wstring(delay), scratch_.path() + L"\\exit.txt"));
    const test::ChildOutcome exit_outcome = exiting.wait(30000);
    ASSERT_TRUE(exit_outcome.finished) << "the host hung on its way out:\n" << exit_outcome.output;
    EXPECT_EQ(exit_outcome.exit_code, 0u) << exit_outcome.output;
    EXPECT_NE(exit_outcome.output.find("(started 0)"), std::string::npos) << exit_outcome.output;
    slowest_exit = std::max(slowest_exit, static_cast<DWORD>(GetTickCount64() - start));
    ++exited;
  }
  std::printf("[ figures  ] unload during a background load of 300,000 lines, 0 to 300 ms after it began: %d hosts ended, "
              "FreeLibrary at most %lu ms, module gone at most %ld ms after; %d hosts returned from main right "
              "after FreeLibrary and ended, the slowest %lu ms after it started\n",
              ended, slowest_free, slowest_gone, exited, slowest_exit);
}

}  // namespace
}  // namespace webmoat
