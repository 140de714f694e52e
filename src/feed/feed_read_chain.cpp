#include "feed/feed_read_chain.h"

#include <algorithm>
#include <cstdint>

#include "classify/url_database.h"
#include "core/log.h"
#include "core/memory_guard.h"
#include "core/page_buffer.h"
#include "core/private_heap.h"
#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_state.h"
#include "filters/memory_stream.h"
#include "feed/text_digest.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/helper_threads.h"
#include "filters/md5_filter.h"

namespace webmoat {
namespace {

void* scratch_allocate(void* heap, int items, int size) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(items) * static_cast<std::uint64_t>(size);
  if (items < 0 || size < 0 || bytes > SIZE_MAX) return nullptr;
  return static_cast<PrivateHeap*>(heap)->allocate(static_cast<std::size_t>(bytes));
}

void scratch_release(void* heap, void* block) { static_cast<PrivateHeap*>(heap)->release(block); }

// The decoders' scratch on `heap`, or the library's default when it could not be made.
Bzip2Memory scratch_on(PrivateHeap& heap) {
  return heap.valid() ? Bzip2Memory{scratch_allocate, scratch_release, &heap} : Bzip2Memory{};
}

// A line that spans blocks past this is left to load_into(), which builds from the text.
constexpr std::size_t kMaxSpanningLine = 1 << 20;

// The lines a text is expected to hold, from its first block: the line feeds or, where
// fewer, the TABs (a block of one repeated byte holds no entry), times the blocks and a
// little more, but no more than kMaxExpectedLines: the table grows should the text hold
// more keys, so a hostile stream costs no index of its decoded size.
std::size_t expected_lines(std::string_view first_block, std::size_t blocks) {
  constexpr std::uint64_t kMaxExpectedLines = std::uint64_t{1} << 24;
  const auto feeds = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\n'));
  const auto tabs = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\t'));
  const std::uint64_t lines = (std::min(feeds, tabs) + 1) * blocks;
  return static_cast<std::size_t>(std::min(lines + lines / 32, kMaxExpectedLines));
}

// Files below this go straight through the chain: one or two blocks, nothing to share
// out and few pages to return. Above kMaxPagedFile as well (Decrypt's own bound).
constexpr std::uint64_t kMinPagedFile = 125000;
constexpr std::uint64_t kMaxPagedFile = 0xFFFFFFFFull - 3 * 4096;

}  // namespace

UrlTable::ParallelFor table_build_threads() {
  return [](std::size_t count, const std::function<void(std::size_t)>& task) {
    return run_tasks(count, bzip2_threads(), task);
  };
}

FeedReadChain::FeedReadChain() = default;
FeedReadChain::~FeedReadChain() = default;  // members go in reverse: md5_ first, file_ last

// The file read whole into pages of their own, decrypted there, and its blocks decoded
// on several threads, each page returned as soon as the blocks in it are taken up: at
// the end the compressed bytes no longer sit beside the text. True with the text in
// paged_text_; false when anything declined or failed, with nothing kept, and then the
// chain must read the file afresh (pages are gone), which also gives every error.
bool FeedReadChain::open_paged(const std::wstring& path) {
  const unsigned threads = bzip2_threads();
  if (threads < 2) return false;
  FileSource file(path);
  file.digest_into(digest_.get());
  const std::optional<std::uint64_t> size = file.remaining();
  if (!file.is_open() || !size || *size < kMinPagedFile || *size > kMaxPagedFile) return false;
  PageBuffer pages(static_cast<std::size_t>(*size));
  if (pages.size() == 0) return false;
  char beyond = 0;
  if (file.read(pages.data(), pages.size()) != pages.size() || file.read(&beyond, 1) != 0 || !file.at_end()) {
    return false;  // changed size meanwhile, or a read error: the chain decides
  }
  const std::string file_digest = digest_ ? digest_->value() : std::string();
  std::uint32_t length = 0;
  FilterFailure failure;  // the chain below meets the same fault and reports it
  if (!decrypt_in_place(pages.data(), static_cast<std::uint32_t>(pages.size()), length, failure)) return false;

  PrivateHeap scratch_heap;
  const Bzip2Memory scratch = scratch_on(scratch_heap);
  if (build_table_) begin_table();
  auto text = std::make_unique<MemoryStream>();
  // The table takes up each block as it comes, and keeps none of its bytes: the block
  // can go at once, so that the text is never whole in memory.
  const DecodedBlocks kept = build_table_ ? DecodedBlocks::kRelease : DecodedBlocks::kKeep;
  Bzip2DecodeOptions options{threads, build_table_ || text_digest_ ? this : nullptr, kept, &scratch};
  options.input_done = [&pages](std::size_t offset) { pages.return_below(offset); };
  const bool decoded = decode_bzip2_blocks(std::string_view(pages.data(), length), *text, options);
  pages_returned_ = pages.returned();
  if (table_failed_.load()) table_state_ = TableState::kAbandoned;
  if (table_state_ == TableState::kAbandoned) table_ = UrlTable();  // no decoder thread uses it now
  if (!decoded) return false;
  // A table given up on the way needs the text, which is gone: the chain reads it again.
  if (kept == DecodedBlocks::kRelease && table_state_ != TableState::kBuilding) return false;
  text_released_ = kept == DecodedBlocks::kRelease;
  paged_text_ = std::move(text);
  text_observed_ = true;  // the block decoder made all of it, every block through join()
  file_digest_ = file_digest;
  return true;
}

Result FeedReadChain::open(const std::wstring& path, const std::string& /*signature*/) noexcept {
  try {
    if (open_paged(path)) return WEBMOAT_OK;
  } catch (...) {
    note_memory_shortage();  // only allocation throws there
  }
  // The chain, from the file's first byte: blocks seen on the way above count for nothing.
  paged_text_.reset();
  text_observed_ = false;
  if (text_digest_) text_digest_ = std::make_unique<TextDigest>();  // so does the text's
  if (digest_) digest_ = std::make_unique<ContentDigest>();  // the chain digests the file afresh
  file_digest_.clear();
  text_released_ = false;
  table_ = UrlTable();
  table_state_ = TableState::kNone;
  return open_chain(path);
}

Result FeedReadChain::open_chain(const std::wstring& path) noexcept {
  const PlatformFailureMark mark;
  try {
    file_ = std::make_unique<FileSource>(path);
    file_->digest_into(digest_.get());
    decrypt_ = std::make_unique<Decrypt>(nullptr, file_.get());
    decompress_ = std::make_unique<Decompress>(decrypt_.get(), nullptr);
    md5_ = std::make_unique<MD5Filter>(decompress_.get(), nullptr);
    if (build_table_ || text_digest_) decompress_->send_blocks_to(this);
    if (build_table_) begin_table();
    // The decoders' scratch (their states and the wrapped blocks) lives on a heap of its
    // own that goes, pages and all, when this load is done; freed into the C runtime's
    // heap it would stay resident beside the table. Without the heap: the default.
    PrivateHeap scratch_heap;
    Bzip2Memory scratch;
    if (scratch_heap.valid()) scratch = Bzip2Memory{scratch_allocate, scratch_release, &scratch_heap};
    decompress_->take_scratch_from(&scratch);
    const Result result = md5_->run();
    if (table_failed_.load() || table_state_ == TableState::kAbandoned) {
      table_ = UrlTable();  // no decoder thread uses it now
      table_state_ = TableState::kAbandoned;
    }
    // A stage that failed for want of memory or of the platform's cryptography says
    // nothing about the bytes.
    if (result == WEBMOAT_ERROR_DATA && mark.met()) {
      log_key_value(L"---WEBMOAT---FeedReadChain::open failed", failure());
      return WEBMOAT_ERROR_GENERAL;
    }
    if (result != WEBMOAT_OK) {
      log_key_value(L"---WEBMOAT---FeedReadChain::open failed", failure());
      return result;
    }
    text_observed_ = decompress_->decoded_in_blocks();
    if (digest_ && file_->at_end()) file_digest_ = digest_->value();
    // Nothing reads the earlier stages any more. The MD5 stage's output shares the
    // text with Decompress; without it, the text has one owner and can be handed over.
    decompress_.reset();
    decrypt_.reset();
    file_.reset();
    return WEBMOAT_OK;
  } catch (...) {
    note_memory_shortage();  // only allocation throws here
    return WEBMOAT_ERROR_GENERAL;
  }
}

void FeedReadChain::sha256_while_reading() { text_digest_ = std::make_unique<TextDigest>(); }

// The helper saw the text only where the block decoder made it; the sequential decoder's
// text (a small feed, one processor) is hashed here, in series.
Result FeedReadChain::text_sha256(Sha256::Digest& digest, std::wstring& reason) noexcept {
  if ((!md5_ && !paged_text_) || !text_digest_) {
    reason = L"no text was read";
    return WEBMOAT_ERROR_DATA;
  }
  if (text_observed_) return text_digest_->finish(digest, reason);
  text_digest_.reset();
  try {
    Sha256 sha;
    Result result = sha.start();
    for (const std::string_view piece : (paged_text_ ? *paged_text_ : md5_->output()).pieces()) {
      if (result == WEBMOAT_OK) result = sha.add(piece);
    }
    if (result == WEBMOAT_OK) result = sha.finish(digest);
    if (result != WEBMOAT_OK) reason = L"the text could not be hashed: " + sha.failure().text();
    return result;
  } catch (...) {
    reason = L"no memory to hash the text";
    return WEBMOAT_ERROR_DATA;
  }
}

FileFailure FeedReadChain::file_failure() const { return file_ ? file_->failure() : FileFailure::kNone; }

std::wstring FeedReadChain::failure() const { return md5_ ? md5_->failure().text() : std::wstring(); }

std::vector<std::string> FeedReadChain::text() {
  if (paged_text_) return paged_text_->release_pieces();
  return md5_ ? md5_->output().release_pieces() : std::vector<std::string>();
}

// A table begun before the blocks decode, so that the decoder threads find it there.
void FeedReadChain::begin_table() {
  table_ = UrlTable();
  table_.begin(0, kMaxSpanningLine);
  table_state_ = TableState::kBuilding;
  table_failed_.store(false);
}

// On the decoder thread of each block: the first block's trains the model, and each
// codes the lines within its block, unless the model was not there yet (join() then
// codes them). The block may go at once unless the text's digest needs it
// too. A failure here costs only the overlap: load_into() then builds the table from
// the text, as any load does, and a stream that decodes past its bound fails the chain
// first.
bool FeedReadChain::take(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (!build_table_ || table_failed_.load()) return false;
  try {
    if (index == 0) table_.train(block, expected_lines(block, blocks));
    return table_.add_block(block, index) && !text_digest_;
  } catch (...) {
    table_failed_.store(true);
    return false;
  }
}

// In order, on the thread that called the decoder: the lines that span blocks.
void FeedReadChain::join(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (text_digest_) text_digest_->add_copy(block);
  if (!build_table_ || table_state_ != TableState::kBuilding) return;
  if (table_failed_.load()) {
    table_state_ = TableState::kAbandoned;
    return;
  }
  try {
    if (block.empty()) {
      table_.join_block(index);  // the worker took it up and let it go
    } else {
      if (!table_.trained()) table_.train(block, expected_lines(block, blocks));
      table_.join_block(block, index);
    }
  } catch (...) {
    table_failed_.store(true);
    table_state_ = TableState::kAbandoned;
  }
}

Result FeedReadChain::load_into(UrlDatabase& database, std::string source) noexcept {
  try {
    std::vector<std::string> pieces = text();
    if (table_state_ == TableState::kBuilding) {
      table_state_ = TableState::kAbandoned;
      std::size_t accepted = 0;
      if (text_released_) {
        table_.finish(accepted, table_build_threads());
        return database.load_table(std::move(table_), accepted, std::move(source));
      }
      if (table_.finish(std::move(pieces), accepted, table_build_threads())) {
        return database.load_table(std::move(table_), accepted, std::move(source));
      }
    }
    table_ = UrlTable();  // the sequential decoder made the text: build from it
    return database.load_from_text(std::move(pieces), std::move(source));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
