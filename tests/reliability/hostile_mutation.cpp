// hostile_mutation: the mutation driver. It damages valid feeds, patches and database
// texts and runs the real chains on them: FeedFileReader::read (file, Decrypt,
// Decompress, MD5) with the database load behind it, FeedUpdater::create_feed_from_patch
// (both decrypting chains, the patch, Compress, Encrypt, the file) and
// UrlDatabase::load_from_text. For the inner layers the damaged plain data is encrypted
// again (and compressed, or assembled into a patch), so that decryption succeeds and the
// inner parsers are reached.
//
//   hostile_mutation [--cases N] [--seed S] [--first K] [--chunk C] [--bombs]
//
// The supervisor runs the cases in child processes of itself, C at a time. A child keeps
// its tally and the number of the case it is running in a file mapping, which outlives
// it: a child that crashes, or that its watchdog ends after a case ran 120 s, is
// reported with that case, and the run goes on after it. Case K is made from (S, K)
// alone; "--first K --cases 1" runs it again. --bombs adds the bzip2 bombs (each
// decodes to 5 GiB). Exit code 0 when every case ran and none crashed, hung or ended
// in anything but an expected result code.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <set>
#include <string>

#include "feed/feed_updater.h"
#include "filters/crypto_context.h"
#include "reliability/bzip2_bomb.h"
#include "reliability/child_process.h"
#include "reliability/mutation_inputs.h"

namespace webmoat::test {
namespace {

enum Kind {
  kFeedFile,       // the feed file's bytes
  kFeedBzip2,      // its bzip2 stream, encrypted again
  kFeedText,       // its text, compressed and encrypted again
  kDatabaseText,   // a text straight into the database
  kPatchFile,      // the patch file's bytes
  kPatchRaw,       // the BSDIFF40 bytes, encrypted again
  kPatchHeader,    // header integers at extremes
  kPatchControl,   // control triples damaged or at extremes, blocks compressed again
  kPatchBlocks,    // diff and extra blocks damaged, compressed again
  kOldFeed,        // the installed feed that the patch applies to
  kBomb,           // bzip2 bombs (--bombs)
  kKinds
};
const char* const kKindNames[kKinds] = {"feed file",     "feed bzip2",     "feed text",   "database text",
                                        "patch file",    "patch raw",      "patch header", "patch control",
                                        "patch blocks",  "installed feed", "bzip2 bomb"};
constexpr int kRandomKinds = kBomb;
constexpr int kBombCases = 4;
constexpr int kResultSlots = 13;  // result codes 0..12; slot 13 counts anything else
constexpr DWORD kHangSeconds = 120;
constexpr DWORD kExitHang = 0x4A;

// Lives in a file mapping shared by the supervisor and one child.
struct Progress {
  volatile LONG64 current;     // the case running now, -1 before the first
  volatile LONG64 completed;   // cases finished
  volatile LONG64 started_ms;  // GetTickCount64 when the current case started
  volatile LONG hung;
  volatile LONG exception;     // the code of an unhandled exception
  volatile LONG64 counts[kKinds][kResultSlots + 1];
  volatile LONG64 microseconds[kKinds];
  volatile LONG64 unexpected;
};

class ProgressFile {
 public:
  explicit ProgressFile(const std::wstring& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, 0, nullptr)) {
    if (!file_) return;
    mapping_.reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READWRITE, 0, sizeof(Progress), nullptr));
    if (mapping_) view_ = static_cast<Progress*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, sizeof(Progress)));
  }
  ~ProgressFile() {
    if (view_) UnmapViewOfFile(view_);
  }
  Progress* get() const { return view_; }

 private:
  UniqueFile file_;
  UniqueHandle mapping_;
  Progress* view_ = nullptr;
};

Progress* g_progress = nullptr;

// Everything a case starts from, the same in every child. Each worker has versions of
// its own ("w3a" patched to "w3b"), so that workers never share a file.
struct Materials {
  std::string text1, text2, feed1, compressed1, patch_raw, patch_file;
  PatchBlocks blocks;
  std::wstring old_version, new_version;
  std::wstring case_path, old_path, patch_path, new_path, notes_path;
};

Materials make_materials(const FeedUpdater& updater, int worker, const std::wstring& notes_path) {
  Materials m;
  m.text1 = database_text(400, 11);
  m.text2 = next_version(m.text1, 12);
  m.feed1 = feed_file_bytes(m.text1);
  m.compressed1 = bzip2_bytes(m.text1);
  m.blocks = diff_texts(m.text1, m.text2);
  m.patch_raw = assemble_patch(m.blocks);
  m.patch_file = encrypted(m.patch_raw);
  m.old_version = L"w" + std::to_wstring(worker) + L"a";
  m.new_version = L"w" + std::to_wstring(worker) + L"b";
  m.case_path = updater.store().make_path(FeedStore::PathTo::version_file, L"w" + std::to_wstring(worker) + L"case");
  m.old_path = updater.store().make_path(FeedStore::PathTo::version_file, m.old_version);
  m.patch_path = updater.store().patch_path(m.old_version, m.new_version);
  m.new_path = updater.store().make_path(FeedStore::PathTo::version_file, m.new_version);
  m.notes_path = notes_path;
  return m;
}

void note(const Materials& m, long long index, const std::string& text) {
  InterlockedIncrement64(&g_progress->unexpected);
  const std::string line = "case " + std::to_string(index) + ": " + text + "\n";
  UniqueFile file(CreateFileW(m.notes_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (file) WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void tally(const Materials& m, long long index, int kind, Result result, std::initializer_list<Result> expected) {
  const int slot = result >= 0 && result < kResultSlots ? result : kResultSlots;
  InterlockedIncrement64(&g_progress->counts[kind][slot]);
  for (const Result allowed : expected) {
    if (result == allowed) return;
  }
  note(m, index, std::string(kKindNames[kind]) + " ended with " + std::to_string(result));
}

// --- the cases ----------------------------------------------------------------------

// The read chain and, when it succeeds, the load behind it, as FeedStore::load does.
void read_and_load(const Materials& m, long long index, int kind, const std::string& file) {
  write_file(m.case_path, file);
  UrlDatabase database;
  const FeedLoad loaded = load_feed_file(m.case_path, database);  // as a load reads it
  if (loaded.read != WEBMOAT_OK) return tally(m, index, kind, loaded.read, {WEBMOAT_ERROR_STREAM, WEBMOAT_ERROR_DATA});
  tally(m, index, kind, loaded.load, {WEBMOAT_OK, WEBMOAT_ERROR_GENERAL, WEBMOAT_ERROR_DATA});
}

void database_case(const Materials& m, long long index, Random& random) {
  std::string text = m.text1;
  if (random.chance(20)) text = std::string(random.below(8192), '\0');
  for (char& byte : text) {
    if (byte == '\0') byte = static_cast<char>(random.next());
  }
  mutate(text, random);
  UrlDatabase database;
  const Result loaded = database.load_from_text(text);
  tally(m, index, kDatabaseText, loaded, {WEBMOAT_OK, WEBMOAT_ERROR_GENERAL, WEBMOAT_ERROR_DATA});
  std::int32_t verdict = -1;
  const Result looked = database.lookup(L"site4242.example/path1", &verdict);
  const bool fine = loaded == WEBMOAT_OK ? looked == WEBMOAT_OK && verdict >= 1 && verdict <= 4
                                         : looked == WEBMOAT_ERROR_NOT_INITIALIZED;
  if (!fine) note(m, index, "lookup gave " + std::to_string(looked) + " verdict " + std::to_string(verdict));
}

// The patch file goes where the download puts it; the result must be a code, and a
// success must have written a feed that reads back.
void apply_case(const Materials& m, long long index, int kind, const FeedUpdater& updater, const std::string& file) {
  write_file(m.patch_path, file);
  DeleteFileW(m.new_path.c_str());
  DownloadInfo info;
  info.current_version = m.old_version;
  info.version = m.new_version;
  const Result result = updater.create_feed_from_patch(info);
  tally(m, index, kind, result, {WEBMOAT_OK, WEBMOAT_ERROR_FILE, WEBMOAT_ERROR_DATA});
  if (result == WEBMOAT_OK) {
    FeedFileReader reader;
    if (!reader.read(m.new_path, nullptr).is_ok()) note(m, index, "patched feed does not read back");
  }
}

std::string header_at_extremes(const Materials& m, Random& random) {
  std::string patch = m.patch_raw;
  const std::size_t fields = 1 + random.below(7);  // a non-empty subset of the three fields
  for (int field = 0; field < 3; ++field) {
    if (fields & (1u << field)) {
      const std::int64_t around = decode_patch_integer(reinterpret_cast<const unsigned char*>(patch.data()) + 8 + 8 * field);
      patch.replace(8 + 8 * field, 8, extreme_patch_integer(random, around));
    }
  }
  return patch;
}

std::string control_damaged(const Materials& m, Random& random) {
  PatchBlocks blocks = m.blocks;
  if (random.chance(50)) {
    mutate(blocks.control, random);
  } else {
    const std::size_t integers = blocks.control.size() / 8;
    for (std::size_t n = 1 + random.below(3); n > 0 && integers > 0; --n) {
      const std::size_t at = 8 * random.below(integers);
      const std::int64_t around = decode_patch_integer(reinterpret_cast<const unsigned char*>(blocks.control.data()) + at);
      blocks.control.replace(at, 8, extreme_patch_integer(random, around));
    }
  }
  if (random.chance(20)) blocks.new_size = decode_patch_integer(reinterpret_cast<const unsigned char*>(
                                               extreme_patch_integer(random, blocks.new_size).data()));
  return assemble_patch(blocks);
}

std::string blocks_damaged(const Materials& m, Random& random) {
  PatchBlocks blocks = m.blocks;
  const std::size_t which = 1 + random.below(3);
  if (which & 1) mutate(blocks.diff, random);
  if (which & 2) mutate(blocks.extra, random);
  return assemble_patch(blocks);
}

// The installed feed damaged at one of its three layers; the genuine patch applies to it.
void old_feed_case(const Materials& m, long long index, const FeedUpdater& updater, Random& random) {
  std::string old_file;
  switch (random.below(3)) {
    case 0:
      old_file = m.feed1;
      mutate(old_file, random);
      break;
    case 1: {
      std::string compressed = m.compressed1;
      mutate(compressed, random);
      old_file = encrypted(compressed);
      break;
    }
    default: {
      std::string text = m.text1;
      mutate(text, random);
      old_file = feed_file_bytes(text);
    }
  }
  write_file(m.old_path, old_file);
  apply_case(m, index, kOldFeed, updater, m.patch_file);
  write_file(m.old_path, m.feed1);
}

void random_case(const Materials& m, long long index, std::uint64_t seed, const FeedUpdater& updater) {
  Random random(seed * 0x100000001B3ull ^ static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull);
  std::string bytes;
  switch (static_cast<int>(index % kRandomKinds)) {
    case kFeedFile:
      bytes = m.feed1;
      mutate(bytes, random);
      return read_and_load(m, index, kFeedFile, bytes);
    case kFeedBzip2:
      bytes = m.compressed1;
      mutate(bytes, random);
      return read_and_load(m, index, kFeedBzip2, encrypted(bytes));
    case kFeedText:
      bytes = m.text1;
      mutate(bytes, random);
      return read_and_load(m, index, kFeedText, feed_file_bytes(bytes));
    case kDatabaseText:
      return database_case(m, index, random);
    case kPatchFile:
      bytes = m.patch_file;
      mutate(bytes, random);
      return apply_case(m, index, kPatchFile, updater, bytes);
    case kPatchRaw:
      bytes = m.patch_raw;
      mutate(bytes, random);
      return apply_case(m, index, kPatchRaw, updater, encrypted(bytes));
    case kPatchHeader:
      return apply_case(m, index, kPatchHeader, updater, encrypted(header_at_extremes(m, random)));
    case kPatchControl:
      return apply_case(m, index, kPatchControl, updater, encrypted(control_damaged(m, random)));
    case kPatchBlocks:
      return apply_case(m, index, kPatchBlocks, updater, encrypted(blocks_damaged(m, random)));
    default:
      return old_feed_case(m, index, updater, random);
  }
}

// Each bomb decodes to 5 GiB: as a feed, and as the diff, extra and control block of a
// patch whose new size is the largest allowed.
void bomb_case(const Materials& m, long long index, const FeedUpdater& updater) {
  static const std::string bomb = make_bzip2_bomb(std::uint64_t{5} << 30);
  if (index == 0) return read_and_load(m, index, kBomb, encrypted(bomb));
  const std::string one_triple = patch_integer(1) + patch_integer(0) + patch_integer(0);
  const std::string blocks[3][3] = {{bzip2_bytes(one_triple), bomb, bzip2_bytes("")},
                                    {bzip2_bytes(one_triple), bzip2_bytes("x"), bomb},
                                    {bomb, bzip2_bytes("x"), bzip2_bytes("")}};
  const std::string* parts = blocks[(index - 1) % 3];
  const std::int64_t new_size = index == 3 ? 1 : std::int64_t{1} << 30;
  const std::string patch = std::string("BSDIFF40", 8) + patch_integer(static_cast<std::int64_t>(parts[0].size())) +
                            patch_integer(static_cast<std::int64_t>(parts[1].size())) +
                            patch_integer(new_size) + parts[0] + parts[1] + parts[2];
  apply_case(m, index, kBomb, updater, encrypted(patch));
}

// The undamaged inputs must work, or the cases would prove nothing.
bool materials_work(const FeedUpdater& updater) {
  const Materials m = make_materials(updater, 99, std::wstring());
  if (m.patch_file.empty() || !write_file(m.old_path, m.feed1)) {
    std::printf("hostile mutation: cannot write %ls\n", m.old_path.c_str());
    return false;
  }
  MemoryStream patched;
  FilterFailure failure;
  const bool applied = apply_patch(patched, m.patch_raw, m.text1, failure);
  if (!applied || !patched.join() || patched.view() != m.text2) {
    std::printf("hostile mutation: the undamaged patch does not apply (%ls, %zu bytes instead of %zu)\n",
                failure.text().c_str(), patched.size(), m.text2.size());
    return false;
  }
  DownloadInfo info;
  info.current_version = m.old_version;
  info.version = m.new_version;
  if (!write_file(m.patch_path, m.patch_file) || updater.create_feed_from_patch(info) != WEBMOAT_OK ||
      feed_text_of(m.new_path) != m.text2) {
    std::printf("hostile mutation: the undamaged patch file does not make version 2\n");
    return false;
  }
  return true;
}

// --- the child ------------------------------------------------------------------------

LONG WINAPI on_crash(EXCEPTION_POINTERS* exception) {
  if (g_progress) g_progress->exception = static_cast<LONG>(exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

DWORD WINAPI watchdog(void*) {
  for (;;) {
    Sleep(1000);
    const LONG64 started = g_progress->started_ms;
    if (g_progress->current >= 0 && started != 0 && GetTickCount64() - started > kHangSeconds * 1000ull) {
      g_progress->hung = 1;
      TerminateProcess(GetCurrentProcess(), kExitHang);
    }
  }
}

int child_main(long long first, long long count, std::uint64_t seed, bool bombs, int worker,
               const std::wstring& progress_path, const std::wstring& notes_path) {
  ProgressFile progress(progress_path);
  if (!(g_progress = progress.get())) return 3;
  SetUnhandledExceptionFilter(on_crash);
  // Keeps the provider loaded. Without one open context every chain stage loads and
  // unloads it again, 5 ms a time under Wine, which would stretch a million cases to
  // hours; the code under test is the same either way.
  CryptoContext warm;
  warm.acquire();
  FeedUpdater updater(L"SOFTWARE\\WebmoatMutation\\Webmoat\\Url", L"", false);
  const Materials m = make_materials(updater, worker, notes_path);
  if (m.patch_file.empty() || !write_file(m.old_path, m.feed1)) return 3;
  CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  for (long long index = first; index < first + count; ++index) {
    g_progress->started_ms = static_cast<LONG64>(GetTickCount64());
    g_progress->current = index;
    QueryPerformanceCounter(&before);
    try {
      if (bombs) {
        bomb_case(m, index, updater);
      } else {
        random_case(m, index, seed, updater);
      }
    } catch (...) {
      note(m, index, "an exception left the chain");
    }
    QueryPerformanceCounter(&after);
    const int kind = bombs ? kBomb : static_cast<int>(index % kRandomKinds);
    g_progress->microseconds[kind] += (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
    g_progress->completed = g_progress->completed + 1;
  }
  g_progress->current = -1;
  return 0;
}

// --- the supervisor ---------------------------------------------------------------------

struct Totals {
  long long counts[kKinds][kResultSlots + 1] = {};
  long long microseconds[kKinds] = {};
  long long cases = 0, crashes = 0, hangs = 0, unexpected = 0;
  std::vector<std::string> failures;
};

struct Range {
  long long first;
  long long end;
};

// One slot of the supervisor: a child running one range of cases, with its own files and
// its own feed versions, so that several run side by side.
struct Worker {
  int number = 0;
  std::wstring progress_path, notes_path, output_path;
  std::unique_ptr<ProgressFile> progress;
  ChildProcess child;
  Range range{0, 0};
  bool busy = false;
};

bool start_worker(Worker& worker, const Range& range, std::uint64_t seed, bool bombs) {
  worker.progress.reset();  // the last child's counts are added already
  worker.progress = std::make_unique<ProgressFile>(worker.progress_path);
  Progress* progress = worker.progress->get();
  if (!progress) return false;
  ZeroMemory(const_cast<Progress*>(progress), sizeof(Progress));
  progress->current = -1;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring line = quoted(self) + L" --child " + std::to_wstring(range.first) + L" " +
                            std::to_wstring(range.end - range.first) + L" " + std::to_wstring(seed) +
                            (bombs ? L" bombs " : L" random ") + std::to_wstring(worker.number) + L" " +
                            quoted(worker.progress_path) + L" " + quoted(worker.notes_path);
  worker.range = range;
  worker.busy = worker.child.start(line, worker.output_path);
  return worker.busy;
}

// Adds what the child counted; after a crash or a hang records the case and queues the
// rest of the range. False when the child could not even start its cases.
bool finish_worker(Worker& worker, Totals& totals, std::vector<Range>& queue) {
  const ChildOutcome outcome = worker.child.wait(0);
  worker.busy = false;
  const Progress* p = worker.progress->get();
  for (int k = 0; k < kKinds; ++k) {
    totals.microseconds[k] += p->microseconds[k];
    for (int r = 0; r <= kResultSlots; ++r) totals.counts[k][r] += p->counts[k][r];
  }
  totals.cases += p->completed;
  totals.unexpected += p->unexpected;
  const long long count = worker.range.end - worker.range.first;
  if (outcome.finished && outcome.exit_code == 0 && p->completed == count) return true;
  if (p->current < 0 && p->completed == 0) {
    totals.failures.push_back("a child failed before its first case, exit code " + std::to_string(outcome.exit_code) +
                              ": " + outcome.output);
    return false;
  }
  const long long failed = p->current >= 0 ? p->current : worker.range.first + p->completed;
  const bool hung = p->hung != 0 || !outcome.finished;
  ++(hung ? totals.hangs : totals.crashes);
  ++totals.cases;
  char text[160];
  std::snprintf(text, sizeof text, "case %lld %s (exit code 0x%lX, exception 0x%lX)", failed,
                hung ? "hung" : "crashed", outcome.exit_code, static_cast<unsigned long>(p->exception));
  totals.failures.push_back(text);
  if (failed + 1 < worker.range.end) queue.push_back({failed + 1, worker.range.end});
  return true;
}

// Runs cases [first, end) in up to `jobs` children at once, resuming after a case that
// crashed or hung.
void supervise(Range cases, long long chunk, int jobs, std::uint64_t seed, bool bombs, const TempFolder& work,
               Totals& totals) {
  std::vector<Range> queue;
  for (long long next = cases.end; next > cases.first; next -= chunk)
    queue.push_back({std::max(cases.first, next - chunk), next});  // taken from the back: in order
  std::vector<Worker> workers(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    Worker& worker = workers[static_cast<std::size_t>(i)];
    worker.number = i;
    const std::wstring stem = work.path() + L"\\worker" + std::to_wstring(i);
    worker.progress_path = stem + L".bin";
    worker.notes_path = stem + L"-notes.txt";
    worker.output_path = stem + L"-output.txt";
  }
  bool healthy = true;
  for (;;) {
    for (Worker& worker : workers) {
      if (worker.busy || queue.empty() || !healthy) continue;
      const Range range = queue.back();
      queue.pop_back();
      if (!start_worker(worker, range, seed, bombs)) {
        totals.failures.push_back("cannot start a child");
        healthy = false;
      }
    }
    std::vector<HANDLE> running;
    for (Worker& worker : workers) {
      if (worker.busy) running.push_back(worker.child.handle());
    }
    if (running.empty()) break;
    const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, INFINITE);
    for (Worker& worker : workers) {
      if (worker.busy && which - WAIT_OBJECT_0 < running.size() && worker.child.handle() == running[which - WAIT_OBJECT_0])
        healthy = finish_worker(worker, totals, queue) && healthy;
    }
  }
  for (const Worker& worker : workers) {
    const std::string notes = read_file(worker.notes_path);
    if (!notes.empty()) totals.failures.push_back(notes);
    DeleteFileW(worker.notes_path.c_str());
  }
}

void report(const Totals& totals, std::uint64_t seed, long long first, long long end) {
  std::printf("hostile mutation, seed %llu, cases %lld to %lld\n", static_cast<unsigned long long>(seed), first,
              end - 1);
  for (int k = 0; k < kKinds; ++k) {
    long long cases = 0;
    for (int r = 0; r <= kResultSlots; ++r) cases += totals.counts[k][r];
    if (cases == 0) continue;
    std::printf("  %-15s %9lld cases, %6.2f ms each, results:", kKindNames[k], cases,
                totals.microseconds[k] / 1000.0 / cases);
    for (int r = 0; r <= kResultSlots; ++r) {
      if (totals.counts[k][r] == 0) continue;
      if (r == kResultSlots) {
        std::printf("  other %lld", totals.counts[k][r]);
      } else {
        std::printf("  %d: %lld", r, totals.counts[k][r]);
      }
    }
    std::printf("\n");
  }
  for (const std::string& failure : totals.failures) {
    if (!failure.empty()) std::printf("  %s\n", failure.c_str());
  }
  std::printf("[ figures  ] mutation cases run: %lld; crashes: %lld; hangs: %lld; outcomes that were not an "
              "expected result code: %lld\n",
              totals.cases, totals.crashes, totals.hangs, totals.unexpected);
}

long long number_after(int argc, wchar_t** argv, const wchar_t* name, long long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::wcscmp(argv[i], name)) return std::wcstoll(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

bool has_flag(int argc, wchar_t** argv, const wchar_t* name) {
  for (int i = 1; i < argc; ++i) {
    if (!std::wcscmp(argv[i], name)) return true;
  }
  return false;
}

int supervisor(int argc, wchar_t** argv) {
  const long long cases = number_after(argc, argv, L"--cases", 20000);
  const long long first = number_after(argc, argv, L"--first", 0);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const int jobs = static_cast<int>(std::clamp<long long>(
      number_after(argc, argv, L"--jobs", std::min<DWORD>(system.dwNumberOfProcessors, 8)), 1, 32));
  const long long chunk =
      std::max(1LL, number_after(argc, argv, L"--chunk", std::min(50000LL, (cases + jobs - 1) / jobs)));
  const std::uint64_t seed = static_cast<std::uint64_t>(number_after(argc, argv, L"--seed", 1));
  TempFolder work;
  SandboxProduct sandbox;  // the product name that places the feed folder, for the children too
  const std::wstring folder = sandbox.feed_folder();
  CreateDirectoryW(folder.substr(0, folder.find_last_of(L'\\')).c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  ScopedEnv quiet;
  quiet.unset(L"TEMP");  // no log: a line per step would cost more than most cases
  if (!materials_work(FeedUpdater(L"SOFTWARE\\WebmoatMutation\\Webmoat\\Url", L"", false))) return 2;
  Totals totals;
  const DWORD started = GetTickCount();
  if (has_flag(argc, argv, L"--bombs")) supervise({0, kBombCases}, kBombCases, 1, seed, true, work, totals);
  supervise({first, first + cases}, chunk, jobs, seed, false, work, totals);
  report(totals, seed, first, first + cases);
  std::printf("  %.1f s, %d children at a time\n", (GetTickCount() - started) / 1000.0, jobs);
  // A child that cannot start, or fails before its first case, runs nothing: a run short
  // of its cases has tested less than it says.
  const long long expected = cases + (has_flag(argc, argv, L"--bombs") ? kBombCases : 0);
  if (totals.cases != expected) std::printf("  only %lld of %lld cases ran\n", totals.cases, expected);
  std::fflush(stdout);
  return totals.cases == expected && totals.crashes == 0 && totals.hangs == 0 && totals.unexpected == 0 ? 0 : 1;
}

}  // namespace
}  // namespace webmoat::test

int wmain(int argc, wchar_t** argv) {
  using namespace webmoat::test;
  if (argc == 9 && !std::wcscmp(argv[1], L"--child")) {
    return child_main(std::wcstoll(argv[2], nullptr, 10), std::wcstoll(argv[3], nullptr, 10),
                      std::wcstoull(argv[4], nullptr, 10), !std::wcscmp(argv[5], L"bombs"),
                      static_cast<int>(std::wcstol(argv[6], nullptr, 10)), argv[7], argv[8]);
  }
  return supervisor(argc, argv);
}
