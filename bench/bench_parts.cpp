// webmoat-bench-parts: times the stages behind the exports one at a time, on the
// library's internal classes, to show where the time of a load, an update or a
// classification goes. bench/run --parts prints its figures beside the table.
//
//   stages FEED URL...     read chain stage by stage, the table build, re-encoding,
//                          and classify_url (no export, no log line) per URL
//   scaling FEED URL       calls per second on 1, 2 and 8 threads of the lookup, of the
//                          log's environment read, and of the two together
//   digest FEED REPS       what the statement's SHA-256 adds: the read-back (decode and
//                          table) and the re-encoding of a patched text, each with and
//                          without it, in turns; and the SHA-256 alone, in series
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify.h"
#include "classify/url_database.h"
#include "core/log.h"
#include "feed/table_reading.h"
#include "feedfile/feed_file_reader.h"
#include "feedfile/text_fan_out.h"
#include "feedfile/text_digest.h"
#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_parallel_encoder.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/md5_filter.h"
#include "filters/patch.h"

#include "bench_timer.h"

namespace {

using webmoat::bench::now_seconds;
using webmoat::bench::report;

double peak_ws_mb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PeakWorkingSetSize) / 1e6;
}

template <typename Step>
void timed(const char* name, Step step) {
  const double start = now_seconds();
  const bool ok = step();
  report(name, now_seconds() - start);
  if (!ok) {
    std::printf("error=%s\n", name);
    std::exit(2);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double classify_us(webmoat::UrlDatabase& database, const std::wstring& url) {
  std::vector<double> batches;
  std::int32_t verdict = 0;
  for (int b = 0; b < 21; ++b) {
    const int calls = 20000;
    const double start = now_seconds();
    for (int i = 0; i < calls; ++i) webmoat::classify_url(url, database, &verdict);
    batches.push_back((now_seconds() - start) / calls * 1e6);
  }
  return median(batches);
}

int command_stages(const std::wstring& feed, const std::vector<std::wstring>& urls) {
  using namespace webmoat;
  FileSource file(feed);
  auto decrypt = std::make_unique<Decrypt>(nullptr, &file);
  timed("decrypt_s", [&] { return decrypt->run() == WEBMOAT_OK; });
  auto decompress = std::make_unique<Decompress>(nullptr, &decrypt->output());
  timed("decompress_s", [&] { return decompress->run() == WEBMOAT_OK; });
  decrypt.reset();
  MD5Filter md5(nullptr, &decompress->output());
  timed("md5_s", [&] { return md5.run() == WEBMOAT_OK; });
  timed("md5_digest_s", [&] { return md5.digest().has_value(); });
  report("text_pieces", static_cast<double>(md5.output().pieces().size()));
  {
    MemoryStream text;
    text.share(md5.output());
    Compress compress(nullptr, &text);
    timed("compress_s", [&] { return compress.run() == WEBMOAT_OK; });
    Encrypt encrypt(nullptr, &compress.output());
    timed("encrypt_s", [&] { return encrypt.run() == WEBMOAT_OK; });
  }
  decompress.reset();  // only the MD5 stage holds the text now
  UrlDatabase database;
  timed("table_build_s", [&] { return database.load_from_text(md5.output().release_pieces()) == WEBMOAT_OK; });
  report("peak_ws_mb", peak_ws_mb());
  for (std::size_t u = 0; u < urls.size(); ++u) {
    std::printf("url%u_classify_url_us=%.6g\n", static_cast<unsigned>(u), classify_us(database, urls[u]));
  }
  return 0;
}

template <typename Call>
double per_call_us(Call call) {
  std::vector<double> batches;
  for (int b = 0; b < 21; ++b) {
    const int calls = 20000;
    const double start = now_seconds();
    for (int i = 0; i < calls; ++i) call();
    batches.push_back((now_seconds() - start) / calls * 1e6);
  }
  return median(batches);
}

// The pieces of a classification export's cost that lie outside the lookup, with TEMP
// unset as in the log-off row.
int command_calls(const std::wstring& url) {
  SetEnvironmentVariableW(L"TEMP", nullptr);
  wchar_t folder[260];
  report("get_environment_variable_us", per_call_us([&] { GetEnvironmentVariableW(L"TEMP", folder, 260); }));
  SYSTEMTIME now;
  report("get_local_time_us", per_call_us([&] { GetLocalTime(&now); }));
  report("mask_url_credentials_us", per_call_us([&] { webmoat::mask_url_credentials(url); }));
  report("log_key_value_no_temp_us",
         per_call_us([&] { webmoat::log_key_value(L"---WEBMOAT---qora_webmoat_classify", url); }));
  LPWCH block = GetEnvironmentStringsW();
  std::size_t count = 0;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) ++count;
  FreeEnvironmentStringsW(block);
  report("environment_variables", static_cast<double>(count));
  return 0;
}

// The block coders with 1 to 4 threads, to show how they scale.
int command_threads(const std::wstring& feed) {
  using namespace webmoat;
  FileSource file(feed);
  Decrypt decrypt(nullptr, &file);
  if (decrypt.run() != WEBMOAT_OK || !decrypt.output().join()) return 2;
  MemoryStream text;
  for (unsigned threads = 1; threads <= 4; ++threads) {
    MemoryStream out;
    const double start = now_seconds();
    if (!decode_bzip2_blocks(decrypt.output().view(), out, {threads})) return 2;
    std::printf("decode_%u_threads_s=%.6g\n", threads, now_seconds() - start);
    if (threads == 1) text.share(out);
  }
  for (unsigned threads = 1; threads <= 4; ++threads) {
    std::string encoded;
    const double start = now_seconds();
    if (!encode_bzip2_blocks(text.pieces(), 4096, threads, encoded)) return 2;
    std::printf("encode_%u_threads_s=%.6g\n", threads, now_seconds() - start);
  }
  return 0;
}

// Calls per second in total of `threads` threads each calling `call` for `seconds`.
template <typename Call>
double rate_on_threads(unsigned threads, double seconds, Call call) {
  std::atomic<bool> stop{false};
  std::vector<unsigned long long> calls(threads * 16, 0);  // 16 apart: a cache line each
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      unsigned long long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call();
        ++done;
      }
      calls[t * 16] = done;
    });
  }
  const double start = now_seconds();
  Sleep(static_cast<DWORD>(seconds * 1000));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double elapsed = now_seconds() - start;
  unsigned long long total = 0;
  for (unsigned t = 0; t < threads; ++t) total += calls[t * 16];
  return static_cast<double>(total) / elapsed;
}

// What bounds classification on many threads: the lookup alone (classify_url on the
// table, under the database's shared lock), the log's environment read alone (TEMP
// unset, as with the log off), and the two in turn as the export makes them.
int command_scaling(const std::wstring& feed, const std::wstring& url) {
  using namespace webmoat;
  SetEnvironmentVariableW(L"TEMP", nullptr);
  UrlDatabase database;
  {
    FileSource file(feed);
    Decrypt decrypt(nullptr, &file);
    Decompress decompress(&decrypt, nullptr);
    if (decompress.run() != WEBMOAT_OK) return 2;
    if (database.load_from_text(decompress.output().release_pieces()) != WEBMOAT_OK) return 2;
  }
  const auto lookup = [&] {
    std::int32_t verdict = 0;
    classify_url(url, database, &verdict);
  };
  const auto environment = [] {
    wchar_t folder[260];
    GetEnvironmentVariableW(L"TEMP", folder, 260);
  };
  for (const unsigned threads : {1u, 2u, 8u}) {
    std::printf("scaling_lookup_%u_per_s=%.6g\n", threads, rate_on_threads(threads, 1.0, lookup));
    std::printf("scaling_environment_%u_per_s=%.6g\n", threads, rate_on_threads(threads, 1.0, environment));
    std::printf("scaling_both_%u_per_s=%.6g\n", threads, rate_on_threads(threads, 1.0, [&] {
                  environment();
                  lookup();
                }));
  }
  return 0;
}

// The log line with TEMP set: the library's log_key_value beside the bare open, append,
// write and close of the same bytes, in alternating batches.
int command_log(const std::wstring& url) {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"TEMP", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  path += L"toolbar_log.txt";
  DeleteFileW(path.c_str());
  char line[1024];
  std::snprintf(line, sizeof line, "00:00:00 | ---WEBMOAT---qora_webmoat_classify = |%ls ||\r\n", url.c_str());
  const std::string bytes = line;
  std::vector<double> bare, logged;
  for (int b = 0; b < 21; ++b) {
    const int calls = 200;
    double start = now_seconds();
    for (int i = 0; i < calls; ++i) {
      HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      CloseHandle(file);
    }
    bare.push_back((now_seconds() - start) / calls * 1e6);
    start = now_seconds();
    for (int i = 0; i < calls; ++i) webmoat::log_key_value(L"---WEBMOAT---qora_webmoat_classify", url);
    logged.push_back((now_seconds() - start) / calls * 1e6);
  }
  DeleteFileW(path.c_str());
  report("bare_log_line_us", median(bare));
  report("log_key_value_us", median(logged));
  return 0;
}

// The stages of an incremental update, as the patch application builds them.
int command_patch(const std::wstring& old_feed, const std::wstring& patch_file) {
  using namespace webmoat;
  FileSource patch_source(patch_file);
  Decrypt patch(nullptr, &patch_source);
  timed("patch_decrypt_s", [&] { return patch.run() == WEBMOAT_OK; });
  FileSource old_source(old_feed);
  auto old_decrypt = std::make_unique<Decrypt>(nullptr, &old_source);
  auto old_decompress = std::make_unique<Decompress>(old_decrypt.get(), nullptr);
  timed("old_decode_s", [&] { return old_decompress->run() == WEBMOAT_OK; });
  old_decrypt.reset();
  auto patched = std::make_unique<Patch>(nullptr, &old_decompress->output(), &patch.output());
  timed("bspatch_s", [&] { return patched->run() == WEBMOAT_OK; });
  MD5Filter new_text(nullptr, &patched->output());
  timed("md5_s", [&] { return new_text.run() == WEBMOAT_OK; });
  auto compress = std::make_unique<Compress>(nullptr, &new_text.output());
  timed("compress_s", [&] { return compress->run() == WEBMOAT_OK; });
  Encrypt encrypt(nullptr, &compress->output());
  timed("encrypt_s", [&] { return encrypt.run() == WEBMOAT_OK; });
  report("peak_ws_mb", peak_ws_mb());
  return 0;
}

// One read-back of FEED as an update does it, with or without the text's SHA-256.
double read_back_seconds(const std::wstring& feed, bool with_sha256) {
  using namespace webmoat;
  const double start = now_seconds();
  FeedFileReader reader;
  TableReading table;
  std::unique_ptr<TextDigest> text_digest;
  std::unique_ptr<TextFanOut> both;
  const auto sink_for_read = [&]() -> TextSink* {
    if (!with_sha256) return table.begin();
    text_digest = std::make_unique<TextDigest>();
    both = std::make_unique<TextFanOut>(std::initializer_list<TextSink*>{table.begin(), text_digest.get()});
    return both.get();
  };
  bool ok = reader.read(feed, sink_for_read, FeedFileReader::Text::kSinkTakesAll).is_ok();
  Sha256::Digest digest{};
  std::wstring reason;
  if (ok && with_sha256) ok = reader.sink_had_every_block() && text_digest->finish(digest, reason) == WEBMOAT_OK;
  text_digest.reset();
  UrlDatabase database;
  if (ok) ok = table.load_into(database, reader.text(), reader.text_released(), reader.file_digest()) == WEBMOAT_OK;
  const double seconds = now_seconds() - start;
  if (!ok) std::printf("error=read_back\n");
  return seconds;
}

// The re-encoding of a patched text (Compress, Encrypt), with or without its SHA-256
// on the helper thread, as the patch step runs them.
double encode_seconds(webmoat::MemoryStream& text, bool with_sha256) {
  using namespace webmoat;
  const double start = now_seconds();
  std::unique_ptr<TextDigest> digest;
  if (with_sha256) {
    digest = std::make_unique<TextDigest>();
    for (const std::string_view piece : text.pieces()) digest->add_view(piece);
  }
  MemoryStream input;
  input.share(text);
  Compress compress(nullptr, &input);
  Encrypt encrypt(&compress, nullptr);
  bool ok = encrypt.run() == WEBMOAT_OK;
  Sha256::Digest value{};
  std::wstring reason;
  if (digest) ok = ok && digest->finish(value, reason) == WEBMOAT_OK;
  const double seconds = now_seconds() - start;
  if (!ok) std::printf("error=encode\n");
  return seconds;
}

int command_digest(const std::wstring& feed, int reps) {
  using namespace webmoat;
  for (int rep = 0; rep < reps; ++rep) {
    report("readback_s", read_back_seconds(feed, false));
    report("readback_sha256_s", read_back_seconds(feed, true));
  }
  FileSource file(feed);
  Decrypt decrypt(nullptr, &file);
  Decompress decompress(&decrypt, nullptr);
  if (decompress.run() != WEBMOAT_OK) return std::printf("error=decode\n"), 1;
  for (int rep = 0; rep < reps; ++rep) {
    report("encode_s", encode_seconds(decompress.output(), false));
    report("encode_sha256_s", encode_seconds(decompress.output(), true));
  }
  Sha256 sha;
  const double start = now_seconds();
  bool ok = sha.start() == WEBMOAT_OK;
  for (const std::string_view piece : decompress.output().pieces()) ok = ok && sha.add(piece) == WEBMOAT_OK;
  Sha256::Digest value{};
  ok = ok && sha.finish(value) == WEBMOAT_OK;
  report("sha256_series_s", now_seconds() - start);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring(argv[1]) == L"stages") {
    return command_stages(argv[2], std::vector<std::wstring>(argv + 3, argv + argc));
  }
  if (argc == 3 && std::wstring(argv[1]) == L"calls") return command_calls(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"threads") return command_threads(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"scaling") return command_scaling(argv[2], argv[3]);
  if (argc == 3 && std::wstring(argv[1]) == L"log") return command_log(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"patch") return command_patch(argv[2], argv[3]);
  if (argc == 4 && std::wstring(argv[1]) == L"digest") return command_digest(argv[2], _wtoi(argv[3]));
  std::printf("error=usage\n");
  return 2;
}
