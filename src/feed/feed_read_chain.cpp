#include "feed/feed_read_chain.h"

#include <algorithm>
#include <cstdint>

#include "classify/url_database.h"
#include "core/memory_guard.h"
#include "feed/text_digest.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/md5_filter.h"

namespace webmoat {

FeedReadChain::FeedReadChain() = default;
FeedReadChain::~FeedReadChain() = default;  // members go in reverse: md5_ first, file_ last

Result FeedReadChain::open(const std::wstring& path, const std::string& /*signature*/) noexcept {
  try {
    file_ = std::make_unique<FileSource>(path);
    file_->digest_into(digest_.get());
    decrypt_ = std::make_unique<Decrypt>(nullptr, file_.get());
    decompress_ = std::make_unique<Decompress>(decrypt_.get(), nullptr);
    md5_ = std::make_unique<MD5Filter>(decompress_.get(), nullptr);
    if (build_table_ || text_digest_) {
      decompress_->observe_blocks([this](std::string_view block, std::size_t blocks) { observe(block, blocks); });
    }
    const Result result = md5_->run();
    if (result != WEBMOAT_OK) return result;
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
    return WEBMOAT_ERROR_DATA;
  }
}

void FeedReadChain::sha256_while_reading() { text_digest_ = std::make_unique<TextDigest>(); }

// The helper saw the text only where the block decoder made it; the sequential decoder's
// text (a small feed, one processor) is hashed here, in series.
Result FeedReadChain::text_sha256(Sha256::Digest& digest, std::wstring& reason) noexcept {
  if (!md5_ || !text_digest_) {
    reason = L"no text was read";
    return WEBMOAT_ERROR_DATA;
  }
  if (text_observed_) return text_digest_->finish(digest, reason);
  text_digest_.reset();
  try {
    Sha256 sha;
    Result result = sha.start();
    for (const std::string_view piece : md5_->output().pieces()) {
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

std::vector<std::string> FeedReadChain::text() {
  return md5_ ? md5_->output().release_pieces() : std::vector<std::string>();
}

// The table is begun for as many lines as the first block holds (counted by line feeds
// or, where fewer, by TABs: a block of one repeated byte holds no entry), times the
// blocks and a little more, but for no more than kMaxExpectedLines: it grows should
// the text hold more keys, so a hostile stream costs no index of its decoded size. A
// failure here costs only the overlap: load_into() then builds the table from the text,
// as any load does, and a stream that decodes past its bound fails the chain first.
void FeedReadChain::observe(std::string_view block, std::size_t blocks) noexcept {
  constexpr std::uint64_t kMaxExpectedLines = std::uint64_t{1} << 24;
  constexpr std::size_t kMaxSpanningLine = 1 << 20;  // longer lines: load_into() builds
  if (text_digest_) text_digest_->add_copy(block);
  if (!build_table_ || table_state_ == TableState::kAbandoned) return;
  try {
    if (table_state_ == TableState::kNone) {
      const auto feeds = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
      const auto tabs = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\t'));
      const std::uint64_t lines = (std::min(feeds, tabs) + 1) * blocks;
      table_.begin(static_cast<std::size_t>(std::min(lines + lines / 32, kMaxExpectedLines)), kMaxSpanningLine);
      table_state_ = TableState::kBuilding;
    }
    table_.add(block);
  } catch (...) {
    table_ = UrlTable();
    table_state_ = TableState::kAbandoned;
  }
}

Result FeedReadChain::load_into(UrlDatabase& database, std::string source) noexcept {
  try {
    std::vector<std::string> pieces = text();
    if (table_state_ == TableState::kBuilding) {
      table_state_ = TableState::kAbandoned;
      std::size_t accepted = 0;
      if (table_.finish(std::move(pieces), accepted)) return database.load_table(std::move(table_), accepted, std::move(source));
    }
    table_ = UrlTable();  // the sequential decoder made the text: build from it
    return database.load_from_text(std::move(pieces), std::move(source));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
