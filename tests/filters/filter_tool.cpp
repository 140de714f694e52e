// filter_tool: runs one filter chain over files, for the cross-checks against openssl,
// bzip2 and bsdiff that crosscheck.sh drives from the Linux side.
//   filter_tool encrypt|decrypt|compress|decompress IN OUT
//   filter_tool md5 IN OUT DIGEST           (DIGEST gets the hex digest)
//   filter_tool patch OLD PATCH OUT         (plain old data and plain patch)
//   filter_tool feed-read FEED OUT          (file -> Decrypt -> Decompress -> MD5Filter)
//   filter_tool feed-write IN FEED          (Compress -> Encrypt)
//   filter_tool feed-patch OLDFEED PATCHFILE NEWFEED
//       (Decrypt the patch; Decrypt -> Decompress -> Patch -> MD5Filter the old feed;
//        Compress -> Encrypt the result: the chains of an incremental update)
//   filter_tool sha256 IN DIGEST            (DIGEST gets the hex SHA-256, hashed piece by piece)
//   filter_tool verify KEY SIGNATURE MESSAGE
//       (KEY: the raw 64-byte P-256 point X||Y; SIGNATURE: the raw 64-byte r||s; exit 0
//        when the signature holds, 5 when it does not, with the CNG call on stderr)
// Exit code: the chain's result (0, 4, 5), 3 when an output file cannot be written,
// 2 for bad arguments. Paths are ANSI; the inputs are opened as FileSource.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/text.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/file_source.h"
#include "filters/md5_filter.h"
#include "filters/patch.h"
#include "filters/sha256.h"
#include "filters/signature.h"

namespace webmoat {
namespace {

int write_file(MemoryStream& buffer, const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  bool ok = true;
  char chunk[4096];
  while (ok && !buffer.at_end()) {
    const std::size_t got = buffer.read(chunk, sizeof chunk);
    DWORD written = 0;
    ok = WriteFile(file, chunk, static_cast<DWORD>(got), &written, nullptr) && written == got;
  }
  CloseHandle(file);
  return ok ? 0 : 3;
}

int finish(StreamFilter& last, const char* out_path) {
  const Result result = last.run();
  if (result != WEBMOAT_OK) return result;
  return write_file(last.output(), out_path);
}

template <typename Filter>
int one_stage(const char* in_path, const char* out_path) {
  FileSource input{to_wide(in_path)};
  Filter stage(nullptr, &input);
  return finish(stage, out_path);
}

int md5(const char* in_path, const char* out_path, const char* digest_path) {
  FileSource input{to_wide(in_path)};
  MD5Filter stage(nullptr, &input);
  const int result = finish(stage, out_path);
  if (result != 0 || !stage.digest()) return result != 0 ? result : 5;
  FILE* digest = std::fopen(digest_path, "wb");
  if (!digest) return 3;
  for (const std::uint8_t byte : *stage.digest()) std::fprintf(digest, "%02x", byte);
  std::fclose(digest);
  return 0;
}

int patch(const char* old_path, const char* patch_path, const char* out_path) {
  FileSource old_data{to_wide(old_path)};
  FileSource patch_data{to_wide(patch_path)};
  Patch stage(nullptr, &old_data, &patch_data);
  return finish(stage, out_path);
}

int feed_read(const char* feed_path, const char* out_path) {
  FileSource file{to_wide(feed_path)};
  Decrypt decrypt(nullptr, &file);
  Decompress decompress(&decrypt, nullptr);
  MD5Filter md5_stage(&decompress, nullptr);
  return finish(md5_stage, out_path);
}

int feed_write(const char* in_path, const char* feed_path) {
  FileSource file{to_wide(in_path)};
  Compress compress(nullptr, &file);
  Encrypt encrypt(&compress, nullptr);
  return finish(encrypt, feed_path);
}

int feed_patch(const char* old_feed_path, const char* patch_path, const char* new_feed_path) {
  FileSource patch_file{to_wide(patch_path)};
  FileSource old_feed{to_wide(old_feed_path)};
  Decrypt decrypt_patch(nullptr, &patch_file);
  if (const Result result = decrypt_patch.run(); result != WEBMOAT_OK) return result;

  Decrypt decrypt_old(nullptr, &old_feed);
  Decompress decompress_old(&decrypt_old, nullptr);
  Patch apply(&decompress_old, nullptr, &decrypt_patch.output());
  MD5Filter md5_stage(&apply, nullptr);
  if (const Result result = md5_stage.run(); result != WEBMOAT_OK) return result;

  Compress compress(nullptr, &md5_stage.output());
  Encrypt encrypt(&compress, nullptr);
  return finish(encrypt, new_feed_path);
}

bool read_whole(const char* path, std::string& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

void report(const CngFailure& failure) {
  if (*failure.call != L'\0') std::fprintf(stderr, "%ls\n", failure.text().c_str());
}

// Hashes in pieces of odd sizes, so that the cross-check covers the streaming path.
int sha256(const char* in_path, const char* digest_path) {
  std::string bytes;
  if (!read_whole(in_path, bytes)) return 4;
  Sha256 hash;
  if (hash.start() != WEBMOAT_OK) return report(hash.failure()), 5;
  for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
    if (hash.add(std::string_view(bytes).substr(at, piece)) != WEBMOAT_OK) return report(hash.failure()), 5;
  }
  Sha256::Digest digest{};
  if (hash.finish(digest) != WEBMOAT_OK) return report(hash.failure()), 5;
  FILE* out = std::fopen(digest_path, "wb");
  if (!out) return 3;
  for (const std::uint8_t byte : digest) std::fprintf(out, "%02x", byte);
  std::fclose(out);
  return 0;
}

int verify(const char* key_path, const char* signature_path, const char* message_path) {
  std::string key_bytes, signature_bytes, message;
  if (!read_whole(key_path, key_bytes) || !read_whole(signature_path, signature_bytes) ||
      !read_whole(message_path, message)) {
    return 4;
  }
  P256PublicKey key{};
  P256Signature signature{};
  if (key_bytes.size() != key.size() || signature_bytes.size() != signature.size()) return 2;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
  CngFailure failure;
  const Result result = verify_signature(key, message, signature, failure);
  report(failure);
  return result;
}

int dispatch(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "encrypt") return one_stage<Encrypt>(argv[2], argv[3]);
  if (argc == 4 && mode == "decrypt") return one_stage<Decrypt>(argv[2], argv[3]);
  if (argc == 4 && mode == "compress") return one_stage<Compress>(argv[2], argv[3]);
  if (argc == 4 && mode == "decompress") return one_stage<Decompress>(argv[2], argv[3]);
  if (argc == 5 && mode == "md5") return md5(argv[2], argv[3], argv[4]);
  if (argc == 5 && mode == "patch") return patch(argv[2], argv[3], argv[4]);
  if (argc == 4 && mode == "feed-read") return feed_read(argv[2], argv[3]);
  if (argc == 4 && mode == "feed-write") return feed_write(argv[2], argv[3]);
  if (argc == 5 && mode == "feed-patch") return feed_patch(argv[2], argv[3], argv[4]);
  if (argc == 4 && mode == "sha256") return sha256(argv[2], argv[3]);
  if (argc == 5 && mode == "verify") return verify(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: see the comment at the top of filter_tool.cpp\n");
  return 2;
}

}  // namespace
}  // namespace webmoat

int main(int argc, char** argv) { return webmoat::dispatch(argc, argv); }
