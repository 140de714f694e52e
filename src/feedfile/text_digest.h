// TextDigest: the SHA-256 of a feed's database text, taken on a helper thread while the
// update decodes or encodes that text, so that the digest a statement names costs the
// update almost nothing in series. The thread that owns it hands blocks over in order
// and then asks for the digest; nothing else calls it. Should the helper not start (a
// thread cannot always start, see filters/helper_threads.h), or lag behind, the owner
// hashes what is waiting itself: the digest never depends on the helper. As a sink of a
// decoded text (core/text_sink.h) it copies each block that join() hands it, and takes
// none on the decoder's threads, so that the blocks stay for join().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text_sink.h"
#include "filters/helper_threads.h"
#include "filters/sha256.h"

namespace webmoat {

class TextDigest final : public TextSink {
 public:
  TextDigest();
  ~TextDigest() override;  // stops the helper; nothing handed over is read afterwards
  TextDigest(const TextDigest&) = delete;
  TextDigest& operator=(const TextDigest&) = delete;

  // The next block of the text. add_copy keeps a copy (a few blocks wait at most: past
  // that the caller hashes the oldest itself); add_view keeps only the view, whose bytes
  // the caller keeps alive and unchanged until finish() or destruction. Never throw.
  void add_copy(std::string_view block) noexcept;
  void add_view(std::string_view block) noexcept;
  void join(std::string_view block, std::size_t /*index*/, std::size_t /*blocks*/) noexcept override {
    add_copy(block);
  }
  // Whether a copy could not be made: finish() then answers 5.
  bool failed() const noexcept override;
  // Waits for the helper: 0 and the SHA-256 of every block handed over, or 5 with the
  // reason (a CNG failure, or no memory for a copy). Once only. Never throws.
  Result finish(Sha256::Digest& digest, std::wstring& reason) noexcept;

 private:
  struct State;
  void start_helper() noexcept;

  std::shared_ptr<State> state_;
  HelperThreads helper_;
  bool helper_started_ = false;
  bool finished_ = false;
};

}  // namespace webmoat
