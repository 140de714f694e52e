#include "feedfile/feed_file_reader.h"

#include <cstdint>

#include "core/content_digest.h"
#include "core/log.h"
#include "core/memory_guard.h"
#include "core/page_buffer.h"
#include "core/private_heap.h"
#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_state.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/md5_filter.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

void* scratch_allocate(void* heap, int items, int size) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(items) * static_cast<std::uint64_t>(size);
  if (items < 0 || size < 0 || bytes > SIZE_MAX) return nullptr;
  return static_cast<PrivateHeap*>(heap)->allocate(static_cast<std::size_t>(bytes));
}

void scratch_release(void* heap, void* block) { static_cast<PrivateHeap*>(heap)->release(block); }

// The decoders' scratch (their states and the wrapped blocks) on a heap of its own that
// goes, pages and all, when the read is done; freed into the C runtime's heap it would
// stay resident beside the table. Without the heap: the library's default.
Bzip2Memory scratch_on(PrivateHeap& heap) {
  return heap.valid() ? Bzip2Memory{scratch_allocate, scratch_release, &heap} : Bzip2Memory{};
}

// Files below this go straight through the chain: one or two blocks, nothing to share
// out and few pages to return. Above kMaxPagedFile as well (Decrypt's own bound).
constexpr std::uint64_t kMinPagedFile = 125000;
constexpr std::uint64_t kMaxPagedFile = 0xFFFFFFFFull - 3 * 4096;

std::uint64_t size_of(const std::vector<std::string_view>& pieces) {
  std::uint64_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  return size;
}

}  // namespace

FeedFileReader::FeedFileReader() = default;
FeedFileReader::~FeedFileReader() = default;

Status FeedFileReader::read(const std::wstring& path, const SinkForRead& sink_for_read, Text text) noexcept {
  try {
    if (read_paged(path, sink_for_read ? sink_for_read() : nullptr, text)) return Status::ok();
  } catch (...) {
    note_memory_shortage();  // only allocation throws there
  }
  // The chain, from the file's first byte: blocks seen on the way above count for nothing.
  paged_text_.reset();
  sink_had_every_block_ = false;
  text_released_ = false;
  file_digest_.clear();
  TextSink* sink = nullptr;
  try {
    if (sink_for_read) sink = sink_for_read();
  } catch (...) {
    note_memory_shortage();
    return Status(WEBMOAT_ERROR_GENERAL, L"out of memory");
  }
  return read_serially(path, sink);
}

// True with the text in paged_text_ (or taken up by the sink); false when anything
// declined or failed, with nothing kept: the pages are gone, and the serial chain must
// read the file afresh.
bool FeedFileReader::read_paged(const std::wstring& path, TextSink* sink, Text text) {
  const unsigned threads = bzip2_threads();
  if (threads < 2) return false;
  ContentDigest digest;
  FileSource file(path);
  file.digest_into(&digest);
  const std::optional<std::uint64_t> size = file.remaining();
  if (!file.is_open() || !size || *size < kMinPagedFile || *size > kMaxPagedFile) return false;
  PageBuffer pages(static_cast<std::size_t>(*size));
  if (pages.size() == 0) return false;
  char beyond = 0;
  if (file.read(pages.data(), pages.size()) != pages.size() || file.read(&beyond, 1) != 0 || !file.at_end()) {
    return false;  // changed size meanwhile, or a read error: the chain decides
  }
  std::uint32_t length = 0;
  FilterFailure failure;  // the chain below meets the same fault and reports it
  if (!decrypt_in_place(pages.data(), static_cast<std::uint32_t>(pages.size()), length, failure)) return false;

  PrivateHeap scratch_heap;
  const Bzip2Memory scratch = scratch_on(scratch_heap);
  // A sink that takes up every block keeps none of its bytes: the block can go at once,
  // so that the text is never whole in memory.
  const bool release = sink != nullptr && text == Text::kSinkTakesAll;
  Bzip2DecodeOptions options(threads, sink, release ? DecodedBlocks::kRelease : DecodedBlocks::kKeep, &scratch);
  options.input_done = [&pages](std::size_t offset) { pages.return_below(offset); };
  auto decoded_text = std::make_unique<MemoryStream>();
  const bool decoded = decode_bzip2_blocks(std::string_view(pages.data(), length), *decoded_text, options);
  pages_returned_ = pages.returned();
  if (!decoded) return false;
  // A sink that gave up on the way needs the text, which is gone: the chain reads it again.
  if (release && sink->failed()) return false;
  text_released_ = release;
  text_size_ = size_of(decoded_text->pieces());
  paged_text_ = std::move(decoded_text);
  sink_had_every_block_ = sink != nullptr;  // the block decoder made all of it
  file_digest_ = digest.value();
  return true;
}

Status FeedFileReader::read_serially(const std::wstring& path, TextSink* sink) noexcept {
  const PlatformFailureMark mark;
  try {
    ContentDigest digest;
    auto file = std::make_unique<FileSource>(path);
    file->digest_into(&digest);
    auto decrypt = std::make_unique<Decrypt>(nullptr, file.get());
    auto decompress = std::make_unique<Decompress>(decrypt.get(), nullptr);
    serial_text_ = std::make_unique<MD5Filter>(decompress.get(), nullptr);
    decompress->send_blocks_to(sink);
    PrivateHeap scratch_heap;
    const Bzip2Memory scratch = scratch_on(scratch_heap);
    decompress->take_scratch_from(&scratch);
    Result result = serial_text_->run();
    file_failure_ = file->failure();
    const std::wstring reason = serial_text_->failure().text();
    // A stage that failed for want of memory or of the platform's cryptography says
    // nothing about the bytes.
    if (result == WEBMOAT_ERROR_DATA && mark.met()) result = WEBMOAT_ERROR_GENERAL;
    if (result != WEBMOAT_OK) {
      log_key_value(L"---WEBMOAT---FeedReadChain::open failed", reason);
      serial_text_.reset();
      return Status(result, reason);
    }
    sink_had_every_block_ = sink != nullptr && decompress->decoded_in_blocks();
    if (file->at_end()) file_digest_ = digest.value();
    // Nothing reads the earlier stages any more. The MD5 stage's output shares the
    // text with Decompress; without it, the text has one owner and can be handed over.
    decompress.reset();
    decrypt.reset();
    file.reset();
    text_size_ = size_of(serial_text_->output().pieces());
    return Status::ok();
  } catch (...) {
    note_memory_shortage();  // only allocation throws here
    serial_text_.reset();
    return Status(WEBMOAT_ERROR_GENERAL, L"out of memory");
  }
}

std::vector<std::string> FeedFileReader::text() {
  if (paged_text_) return paged_text_->release_pieces();
  return serial_text_ ? serial_text_->output().release_pieces() : std::vector<std::string>();
}

}  // namespace webmoat
