#include "filters/crypto_context.h"

#include <cstring>

#include "core/memory_guard.h"
#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

struct ProviderRow {
  const wchar_t* name;  // null: the system's default provider of the type
};

constexpr ProviderRow kProviders[] = {
    {L"Microsoft Enhanced RSA and AES Cryptographic Provider"},
    {L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"},
    {nullptr},
};

// The PLAINTEXTKEYBLOB form that CryptImportKey takes for a raw AES-256 key, 44 bytes:
// blob type 8, version 2, reserved 0, CALG_AES_256, key length 32, the key bytes.
struct AesKeyBlob {
  BLOBHEADER header;
  DWORD key_length;
  BYTE key[CryptoContext::kKeySize];
};
static_assert(sizeof(AesKeyBlob) == 44, "PLAINTEXTKEYBLOB of an AES-256 key is 44 bytes");

static_assert(sizeof(build::kFeedKey) == CryptoContext::kKeySize, "feed key must be 32 bytes");
static_assert(sizeof(build::kFeedIv) == CryptoContext::kIvSize, "feed vector must be 16 bytes");

bool set_cbc_mode(HCRYPTKEY key) {
  DWORD mode = CRYPT_MODE_CBC;
  return CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) != FALSE;
}

// The errors by which the provider, or the loader beneath it, says that memory or
// address space ran out; they come as system errors, HRESULTs or a status passed on.
bool is_memory_error(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case static_cast<DWORD>(NTE_NO_MEMORY):
    case static_cast<DWORD>(E_OUTOFMEMORY):
    case static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)):
    case static_cast<DWORD>(STATUS_NO_MEMORY):
      return true;
    default:
      return false;
  }
}

}  // namespace

void note_crypto_failure(DWORD error) noexcept {
  if (is_memory_error(error)) {
    note_memory_shortage();
  } else {
    note_service_failure();
  }
}

void note_decrypt_failure(DWORD error) noexcept {
  if (is_memory_error(error)) note_memory_shortage();
}

bool CryptoContext::fail(const wchar_t* call) {
  note_crypto_failure(GetLastError());
  return webmoat::fail(failure_, call, FilterFailure::Code::kWindows, static_cast<std::int32_t>(GetLastError()));
}

bool CryptoContext::acquire() {
  release();
  for (const ProviderRow& row : kProviders) {
    // A local out-parameter: a failed call may leave anything in it.
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, row.name, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
      provider_.reset(provider);
      return true;
    }
  }
  return fail(L"CryptAcquireContextW");
}

bool CryptoContext::import_key() { return import_key(build::kFeedKey); }

bool CryptoContext::import_key(const unsigned char (&key)[kKeySize]) {
  drop_key_and_hash();
  if (!provider_) return webmoat::fail(failure_, L"no provider");
  AesKeyBlob blob;
  std::memset(&blob, 0, sizeof blob);
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.reserved = 0;
  blob.header.aiKeyAlg = CALG_AES_256;
  blob.key_length = kKeySize;
  std::memcpy(blob.key, key, kKeySize);
  HCRYPTKEY imported_key = 0;
  const BOOL imported =
      CryptImportKey(provider_.get(), reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0, &imported_key);
  // The key must not linger in stack memory, whatever the import did; the error is
  // read before the wipe can touch it.
  const bool failed = !imported && fail(L"CryptImportKey");
  SecureZeroMemory(&blob, sizeof blob);
  if (!imported) return failed;
  key_.reset(imported_key);
  return set_cbc_mode(key_.get()) || fail(L"CryptSetKeyParam(KP_MODE)");
}

bool CryptoContext::set_iv() {
  key_ready_ = false;
  if (!set_iv(build::kFeedIv)) return false;
  if (!set_cbc_mode(key_.get())) return fail(L"CryptSetKeyParam(KP_MODE)");
  key_ready_ = true;
  return true;
}

bool CryptoContext::set_iv(const BYTE* vector) {
  if (!key_) return webmoat::fail(failure_, L"no key");
  return CryptSetKeyParam(key_.get(), KP_IV, vector, 0) || fail(L"CryptSetKeyParam(KP_IV)");
}

bool CryptoContext::create_hash(ALG_ID algorithm) {
  drop_key_and_hash();
  if (!provider_) return webmoat::fail(failure_, L"no provider");
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider_.get(), algorithm, 0, 0, &hash)) return fail(L"CryptCreateHash");
  hash_.reset(hash);
  return true;
}

void CryptoContext::release() {
  drop_key_and_hash();
  provider_.reset();
}

void CryptoContext::drop_key_and_hash() {
  key_.reset();
  hash_.reset();
  key_ready_ = false;
}

}  // namespace webmoat
