// profile_load: the portable part of a feed load, built natively for a CPU profile
// (bench/profile-native.sh runs it under perf): a decrypted feed (a bzip2 stream) is
// decoded block by block on N threads while the table is built from each block, as
// the read chain does under Wine, then the table is finished. Prints the wall and CPU
// time of each step.
//   profile_load FILE.bz2 THREADS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "classify/url_table_builder.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/helper_threads.h"
#include "filters/memory_stream.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace webmoat;
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string compressed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  UrlTableBuilder builder;
  // As a load: each block's lines coded on its decoder's thread, the lines that span
  // blocks on the caller's, in order; each block goes once the builder took it up.
  double wall = wall_seconds();
  double cpu = cpu_seconds();
  MemoryStream text;
  if (!decode_bzip2_blocks(compressed, text, {threads, &builder, DecodedBlocks::kRelease})) {
    return 1;
  }
  std::printf("decode_and_add_wall_s=%.3f cpu_s=%.3f\n", wall_seconds() - wall, cpu_seconds() - cpu);
  wall = wall_seconds();
  cpu = cpu_seconds();
  std::size_t accepted = 0;
  const UrlTable table = builder.finish(accepted, [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
    return run_tasks(count, threads, task);
  });
  std::printf("finish_wall_s=%.3f cpu_s=%.3f entries=%zu\n", wall_seconds() - wall, cpu_seconds() - cpu, accepted);
  return 0;
}
