// Turning a downloaded patch into the new version's feed file: three chains, from the
// patch and the installed text to the new text in the feed envelope on disk.
#include "feed/patching.h"

#include <memory>

#include "classify/url_table_builder.h"
#include "core/content_digest.h"
#include "core/files.h"
#include "core/memory_guard.h"
#include "core/log.h"
#include "feed/table_reading.h"
#include "feedfile/text_digest.h"
#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_encoder.h"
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
  const std::wstring old_path = store.make_path(FeedStore::PathTo::version_file, info.current_version);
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
  // The table in place keeps no text: the installed file is decoded again. When the
  // load took the table from this file, its bytes must still be the ones the load read
  // (their digest names the table); a file rewritten since is no base for the patch.
  auto old_text = std::make_unique<MemoryStream>();
  ContentDigest old_digest;
  old_file.digest_into(&old_digest);
  auto old_decrypt = std::make_unique<Decrypt>(nullptr, &old_file);
  auto old_decompress = std::make_unique<Decompress>(old_decrypt.get(), nullptr);
  if (old_decompress->run() != WEBMOAT_OK) return failed(refuse(WEBMOAT_ERROR_DATA, *old_decompress));
  old_decrypt.reset();
  if (loaded && loaded->path == old_path && !loaded->digest.empty() &&
      (!old_file.at_end() || old_digest.value() != loaded->digest)) {
    return refuse(WEBMOAT_ERROR_STREAM, L"the installed feed file changed since it was loaded");
  }
  if (!old_text->share(old_decompress->output())) return failed(refuse(WEBMOAT_ERROR_DATA, L"out of memory"));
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

  // Chain C: the new text in the feed envelope, written as it is encoded, and beside it,
  // on threads of its own, the new text's table, which the read-back puts in place. A
  // table that could not be built is built from the text there (which then fails as
  // this would have).
  log_message(
      L"---WEBMOAT---FeedUpdater::create_feed_from_patch - successfully applied patch, encrypting and writing to disk");
  const std::wstring target =
      info.new_file.empty() ? store.make_path(FeedStore::PathTo::version_file, info.version) : info.new_file;
  std::vector<std::string> file;
  bool encoded = false;
  std::wstring reason;
  Result written_file = WEBMOAT_OK;
  UrlTable table;
  std::size_t accepted = 0;
  bool built = false;
  const std::vector<std::string_view> views = new_text.output().pieces();  // taken before the encode reads the text
  const auto encode_or_build = [&](std::size_t task) {
    if (task == 0) {
      if (!views.empty()) written_file = encode_and_write(target, views, file, reason, encoded);
      return;
    }
    if (!written) return;
    try {
      table = UrlTableBuilder::build(views, table_build_threads(), accepted);
      built = true;
    } catch (...) {
      // Not built: the read-back builds the table from the text.
    }
  };
  if (!run_tasks(2, 2, encode_or_build)) return failed(refuse(WEBMOAT_ERROR_GENERAL, L"out of memory"));
  if (written_file != WEBMOAT_OK && encoded) return failed(refuse(WEBMOAT_ERROR_FILE, reason));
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
    written->file = std::move(file);
    written->built = built;
    if (built) {
      written->table = std::move(table);
      written->accepted = accepted;
    } else {
      written->text = new_text.output().release_pieces();
    }
  }
  return WEBMOAT_OK;
}

}  // namespace webmoat
