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
  if (CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0)) return true;
  note_crypto_failure(GetLastError());
  return false;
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

std::int32_t CryptoContext::acquire() {
  release();
  for (const ProviderRow& row : kProviders) {
    // A local out-parameter: a failed call may leave anything in it.
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextW(&provider, nullptr, row.name, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
      provider_.reset(provider);
      return 0;
    }
  }
  // No provider at all: not installed, or its library finds no room to load.
  note_crypto_failure(GetLastError());
  return 1;
}

std::int32_t CryptoContext::import_key() { return import_key(build::kFeedKey); }

std::int32_t CryptoContext::import_key(const unsigned char (&key)[kKeySize]) {
  drop_key_and_hash();
  if (!provider_) return 1;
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
  const DWORD error = imported ? ERROR_SUCCESS : GetLastError();
  // The key must not linger in stack memory, whatever the import did.
  SecureZeroMemory(&blob, sizeof blob);
  if (!imported) {
    note_crypto_failure(error);
    return 1;
  }
  key_.reset(imported_key);
  return set_cbc_mode(key_.get()) ? 0 : 1;
}

std::int32_t CryptoContext::set_iv() {
  key_ready_ = false;
  if (!key_) return 1;
  if (!CryptSetKeyParam(key_.get(), KP_IV, build::kFeedIv, 0)) {
    note_crypto_failure(GetLastError());
    return 1;
  }
  if (!set_cbc_mode(key_.get())) return 1;
  key_ready_ = true;
  return 0;
}

std::int32_t CryptoContext::create_hash(ALG_ID algorithm) {
  drop_key_and_hash();
  if (!provider_) return 1;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider_.get(), algorithm, 0, 0, &hash)) {
    note_crypto_failure(GetLastError());
    return 1;
  }
  hash_.reset(hash);
  return 0;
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
