// Turning a downloaded patch into the new version's feed file: three chains, from the
// patch and the installed text to the new text in the feed envelope on disk.
#include "feed/patching.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "classify/url_table.h"
#include "core/files.h"
#include "core/log.h"
#include "core/memory_guard.h"
#include "feed/text_digest.h"
#include "filters/bzip2_blocks.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/helper_threads.h"
#include "filters/md5_filter.h"
#include "filters/patch.h"

namespace webmoat {
namespace {

constexpr std::size_t kCopyBlock = 4096;

// Writes all of `feed` to a new file at `path` (replacing one that is there) in
// 4096-byte blocks: 0, or 3 when the file cannot be created or written.
Result write_feed_file(const std::wstring& path, MemoryStream& feed) {
  File file;
  if (const Result created = file.create_to_write(path); created != WEBMOAT_OK) return created;
  char block[kCopyBlock];
  while (!feed.at_end()) {
    const std::size_t count = feed.read(block, sizeof block);
    if (const Result written = file.write(block, count); written != WEBMOAT_OK) return written;
  }
  return WEBMOAT_OK;
}

// Writes the feed file of `text` to `path` as the text is encoded: each part of the
// bzip2 stream is encrypted and written as soon as its blocks are joined, while later
// blocks still encode. 0 with the file's bytes in `file`; 3 with the reason when the
// file cannot be written or the encryption fails. When the encoder itself fails (for
// want of memory), `encoded` is false and the caller encodes the text another way.
// A failure deletes what was written.
Result encode_and_write(const std::wstring& path, const std::vector<std::string_view>& text,
                        std::vector<std::string>& file, std::wstring& reason, bool& encoded) {
  encoded = true;
  Result result = WEBMOAT_OK;
  {
    File out;
    if (out.create_to_write(path) != WEBMOAT_OK) {
      reason = L"the new feed file cannot be written";
      return WEBMOAT_ERROR_FILE;
    }
    EncryptInParts encrypt;
    const auto put = [&](std::string&& part, bool last) {
      if (!encrypt.add(part, last)) {
        reason = encrypt.failure().text();
        return false;
      }
      if (part.empty()) return true;
      if (out.write(part.data(), part.size()) != WEBMOAT_OK) {
        reason = L"the new feed file cannot be written";
        return false;
      }
      file.push_back(std::move(part));
      return true;
    };
    const EncodedBytes sink = [&](std::string&& part) { return put(std::move(part), false); };
    if (!encode_bzip2_blocks(text, kCopyBlock, bzip2_threads(), sink)) {
      encoded = reason.empty();  // the sink refused, or the encoder failed
      result = WEBMOAT_ERROR_FILE;
    } else if (!put(std::string(), true)) {
      result = WEBMOAT_ERROR_FILE;
    }
  }
  if (result != WEBMOAT_OK) {
    file.clear();
    delete_file(path);
  }
  return result;
}

// The table of the new text, built on a helper thread while the text is encoded (the
// owner builds it when the helper never began). Only reads the text; wait() before its
// bytes move or go.
class TableOnTheSide {
 public:
  explicit TableOnTheSide(std::vector<std::string_view> text) : state_(std::make_shared<State>()) {
    state_->text = std::move(text);
    std::shared_ptr<State> held = state_;
    helper_.start([held] { held->build(true); });  // without it, wait() builds
  }
  // A table nobody waited for is not wanted: a helper that has not begun it never will.
  ~TableOnTheSide() { helper_.wait_for({state_->settle(!waited_)}); }
  TableOnTheSide(const TableOnTheSide&) = delete;
  TableOnTheSide& operator=(const TableOnTheSide&) = delete;

  // Waits for the build (or does it); true when it succeeded.
  bool wait() {
    if (!waited_) {
      waited_ = true;
      state_->build(false);
    }
    return state_->built;
  }
  // After wait() answered true: the table, finished with `pieces` (the bytes it was built
  // from); false with `pieces` untouched when they are other bytes.
  bool finish(std::vector<std::string>& pieces, UrlTable& table, std::size_t& accepted) {
    if (!state_->table.finish(std::move(pieces), accepted)) return false;
    pieces.clear();  // the table holds them now
    table = std::move(state_->table);
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    bool ended = false;
    bool helper_began = false;
    bool built = false;
    std::vector<std::string_view> text;
    UrlTable table;

    // Waits for a build that a helper has begun; with `abandon`, nobody begins one from
    // now on. Whether the helper began.
    bool settle(bool abandon) {
      std::unique_lock<std::mutex> lock(mutex);
      if (abandon) claimed = true;
      changed.wait(lock, [&] { return ended || !helper_began; });
      return helper_began;
    }

    // Whoever comes first builds; the other waits for the end.
    void build(bool helper) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (helper) helper_began = true;
        if (claimed) {
          if (!helper) changed.wait(lock, [&] { return ended; });
          return;
        }
        claimed = true;
      }
      bool ok = false;
      try {
        std::size_t lines = 1;
        for (const std::string_view piece : text) {
          lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        }
        table.begin(lines);
        for (const std::string_view piece : text) table.add(piece);
        ok = true;
      } catch (...) {
      }
      std::lock_guard<std::mutex> guard(mutex);
      built = ok;
      ended = true;
      changed.notify_all();
    }
  };

  std::shared_ptr<State> state_;
  HelperThreads helper_;
  bool waited_ = false;
};

// The installed version's text as the loaded table holds it, when that table came from
// the file at `path`: one copy, no decode, no read of the file. False when it did not,
// or memory runs out.
bool loaded_text(const std::wstring& path, const LoadedFeed* loaded, MemoryStream& text) {
  if (!loaded || loaded->path != path) return false;
  return guard_memory(false, [&] {
    const std::shared_ptr<const UrlTable>& table = loaded->table;
    if (!table || table->text().empty()) return false;
    std::size_t size = 0;
    for (const std::string& piece : table->text()) size += piece.size();
    std::string joined;
    joined.reserve(size);
    for (const std::string& piece : table->text()) joined += piece;
    return text.adopt(std::move(joined));
  });
}

// The one line that says why the patch step failed; answers `result`.
Result refuse(Result result, std::wstring_view reason) {
  log_key_value(L"---WEBMOAT---FeedUpdater::create_feed_from_patch failed", reason);
  return result;
}

Result refuse(Result result, const StreamFilter& chain) { return refuse(result, chain.failure().text()); }

}  // namespace

Result create_feed_from_patch(const FeedStore& store, const DownloadInfo& info, PatchedFeed* written,
                              const LoadedFeed* loaded) {
  // A chain that failed for want of memory or of the platform's cryptography says
  // nothing about the patch or the installed feed: 1, a failure to try again.
  const PlatformFailureMark mark;
  const auto failed = [&mark](Result result) { return mark.met() ? WEBMOAT_ERROR_GENERAL : result; };
  FileSource patch_file(store.patch_path(info.current_version, info.version));
  const std::wstring old_path = store.make_path(info.current_version, true);
  FileSource old_file(old_path);
  // A file held by another opener says nothing about the patch or the installed feed.
  if (patch_file.failure() == FileFailure::kInUse || old_file.failure() == FileFailure::kInUse) {
    return refuse(WEBMOAT_ERROR_STREAM, L"the patch or the installed feed file is held by another opener");
  }
  if (!patch_file.readable()) return refuse(WEBMOAT_ERROR_DATA, L"the patch file is not readable");
  if (!old_file.readable()) return refuse(WEBMOAT_ERROR_DATA, L"the installed feed file is not readable");

  // Chain A: the decrypted BSDIFF40 patch.
  log_message(L"---WEBMOAT---FeedUpdater::create_feed_from_patch - decrypting patch");
  auto patch = std::make_unique<Decrypt>(nullptr, &patch_file);
  if (patch->run() != WEBMOAT_OK) return failed(refuse(WEBMOAT_ERROR_DATA, *patch));

  // Chain B: the installed feed decoded to text, patched, through the MD5 stage. It runs
  // in two steps so that the encrypted feed can go before the patch is applied.
  log_message(L"---WEBMOAT---FeedUpdater::create_feed_from_patch - applying patch");
  auto old_text = std::make_unique<MemoryStream>();
  if (!loaded_text(old_path, loaded, *old_text)) {
    auto old_decrypt = std::make_unique<Decrypt>(nullptr, &old_file);
    auto old_decompress = std::make_unique<Decompress>(old_decrypt.get(), nullptr);
    if (old_decompress->run() != WEBMOAT_OK) return failed(refuse(WEBMOAT_ERROR_DATA, *old_decompress));
    old_decrypt.reset();
    if (!old_text->share(old_decompress->output())) return failed(refuse(WEBMOAT_ERROR_DATA, L"out of memory"));
  }
  auto patched = std::make_unique<Patch>(nullptr, old_text.get(), &patch->output());
  MD5Filter new_text(patched.get(), nullptr);
  if (new_text.run() != WEBMOAT_OK) return failed(refuse(WEBMOAT_ERROR_DATA, new_text));
  // Only the new text is read from here on; the other forms can go now.
  patched.reset();
  old_text.reset();
  patch.reset();

  // The text's digest, on a helper thread while chain C encodes the same bytes.
  std::unique_ptr<TextDigest> text_digest;
  if (written && info.statement) {
    text_digest = std::make_unique<TextDigest>();
    for (const std::string_view piece : new_text.output().pieces()) text_digest->add_view(piece);
  }

  // The new table, on a helper thread while chain C encodes the same bytes.
  std::unique_ptr<TableOnTheSide> table;
  if (written) table = std::make_unique<TableOnTheSide>(new_text.output().pieces());

  // Chain C: the new text in the feed envelope, written as it is encoded.
  log_message(
      L"---WEBMOAT---FeedUpdater::create_feed_from_patch - successfully applied patch, encrypting and writing to disk");
  const std::wstring target = info.new_file.empty() ? store.make_path(info.version, true) : info.new_file;
  std::vector<std::string> file;
  bool encoded = false;
  std::wstring reason;
  if (new_text.output().size() > 0) {
    if (encode_and_write(target, new_text.output().pieces(), file, reason, encoded) != WEBMOAT_OK && encoded) {
      return failed(refuse(WEBMOAT_ERROR_FILE, reason));
    }
  }
  if (!encoded) {
    // No text, or the block encoder failed: the stream filters, in series.
    auto compress = std::make_unique<Compress>(nullptr, &new_text.output());
    Encrypt encrypt(compress.get(), nullptr);
    if (encrypt.run() != WEBMOAT_OK) return failed(refuse(WEBMOAT_ERROR_FILE, encrypt));
    compress.reset();
    if (write_feed_file(target, encrypt.output()) != WEBMOAT_OK) {
      return refuse(WEBMOAT_ERROR_FILE, L"the new feed file cannot be written");
    }
    file = encrypt.output().release_pieces();
  }
  log_message(L"---WEBMOAT---FeedUpdater::create_feed_from_patch - successfully written patched version to disk");
  if (written) {
    if (text_digest) written->sha256_result = text_digest->finish(written->text_sha256, written->sha256_reason);
    text_digest.reset();  // before the pieces it views move
    const bool table_built = table->wait();
    written->file = std::move(file);
    written->text = new_text.output().release_pieces();
    // A table that failed is built again from the text, where its failure is reported.
    written->table_built = table_built && table->finish(written->text, written->table, written->accepted);
  }
  return WEBMOAT_OK;
}

}  // namespace webmoat
