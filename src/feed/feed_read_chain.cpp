#include "feed/feed_read_chain.h"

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
    return md5_->output().join() ? WEBMOAT_OK : WEBMOAT_ERROR_DATA;
  } catch (...) {
    return WEBMOAT_ERROR_DATA;
  }
}

std::string_view FeedReadChain::text() const { return md5_ ? md5_->output().view() : std::string_view(); }

}  // namespace webmoat
