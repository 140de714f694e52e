#include "feed/feed_read_chain.h"

#include "core/memory_guard.h"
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
    decrypt_ = std::make_unique<Decrypt>(nullptr, file_.get());
    decompress_ = std::make_unique<Decompress>(decrypt_.get(), nullptr);
    md5_ = std::make_unique<MD5Filter>(decompress_.get(), nullptr);
    const Result result = md5_->run();
    if (result != WEBMOAT_OK) return result;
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

FileFailure FeedReadChain::file_failure() const { return file_ ? file_->failure() : FileFailure::kNone; }

std::vector<std::string> FeedReadChain::text() {
  return md5_ ? md5_->output().release_pieces() : std::vector<std::string>();
}

}  // namespace webmoat
