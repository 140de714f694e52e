/*
 * Computes a SHA-256 through CNG in the order start(), add(), finish(), with hash_ present only
 * between a successful start() and finish(). The first failure is kept in failure_ and drops
 * hash_, which is how later calls come to fail: start() looks at failure_, the other two at hash_.
 * sha256_of() runs the whole sequence on a local object.
 */
#include "filters/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

namespace webmoat {

std::wstring CngFailure::text() const {
  if (*call == L'\0') return std::wstring();
  wchar_t status_text[32];
  // The cast to 32 unsigned bits keeps a negative status at eight hex digits: -1073741811 prints
  // as 0xC000000D. The text needs 21 characters with its terminator.
  std::swprintf(status_text, sizeof status_text / sizeof status_text[0], L" NTSTATUS 0x%08lX",
                static_cast<unsigned long>(static_cast<std::uint32_t>(status)));
  return std::wstring(call) + status_text;
}

Result Sha256::fail(const wchar_t* call, long status) {
  hash_.reset();
  if (*failure_.call == L'\0') {
    failure_.call = call;
    failure_.status = static_cast<std::int32_t>(status);
  }
  return WEBMOAT_ERROR_DATA;
}

Result Sha256::start() {
  if (*failure_.call != L'\0') return WEBMOAT_ERROR_DATA;
  // Starting again in the middle of a digest discards what was added so far; the provider stays
  // open for reuse.
  hash_.reset();
  if (!algorithm_) {
    const NTSTATUS opened = BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(opened)) {
      algorithm_.release();  // a failed call may leave anything in the slot
      return fail(L"BCryptOpenAlgorithmProvider", opened);
    }
  }
  // No object buffer: CNG allocates the hash object itself (Windows 7 and later).
  const NTSTATUS created = BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(created)) {
    hash_.release();
    return fail(L"BCryptCreateHash", created);
  }
  return WEBMOAT_OK;
}

Result Sha256::add(std::string_view bytes) {
  // Adding before start() or after finish() counts as a failure too, so it also blocks every later
  // start().
  if (!hash_) return fail(L"BCryptHashData", STATUS_INVALID_HANDLE);
  // BCryptHashData takes a ULONG length and a non-const pointer that it only reads.
  constexpr std::size_t kPiece = 1u << 30;
  // The step keeps the ULONG cast lossless: 2^30 + 5 bytes go in as 2^30, then 5. Empty input
  // makes no call and succeeds.
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kPiece);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    const NTSTATUS hashed = BCryptHashData(hash_.get(), data, static_cast<ULONG>(piece), 0);
    if (!BCRYPT_SUCCESS(hashed)) return fail(L"BCryptHashData", hashed);
    bytes.remove_prefix(piece);
  }
  return WEBMOAT_OK;
}

Result Sha256::finish(Digest& digest) {
  if (!hash_) return fail(L"BCryptFinishHash", STATUS_INVALID_HANDLE);
  Digest result{};
  const NTSTATUS finished = BCryptFinishHash(hash_.get(), result.data(), static_cast<ULONG>(result.size()), 0);
  hash_.reset();  // a finished hash object cannot take more data
  if (!BCRYPT_SUCCESS(finished)) return fail(L"BCryptFinishHash", finished);
  // Written only on success, so the caller's digest is untouched by a failure.
  digest = result;
  return WEBMOAT_OK;
}

Result sha256_of(std::string_view bytes, Sha256::Digest& digest, CngFailure& failure) {
  Sha256 hash;
  Result result = hash.start();
  if (result == WEBMOAT_OK) result = hash.add(bytes);
  if (result == WEBMOAT_OK) result = hash.finish(digest);
  failure = hash.failure();
  return result;
}

}  // namespace webmoat
