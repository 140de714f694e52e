// trust_root_certificate: puts a test's own CA certificate into the Root store of the
// current user of the Wine prefix it runs in, or takes it out again, so that a TLS test
// can trust a throwaway CA without touching the machine's trust store.
//   trust_root_certificate add|remove CERT.der
// Exit code: 0; 1 when the store cannot be opened or changed; 2 for bad arguments or an
// unreadable certificate. Removing a certificate that is not there succeeds.
// The store is opened as the registry store it is: Wine's system-store view of Root
// (which also holds the Linux trust store) forgets a deletion when it is closed.
// (Windows itself asks the user before a certificate enters this store; Wine does not.)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

bool read_file(const wchar_t* path, std::vector<BYTE>& bytes) {
  FILE* file = _wfopen(path, L"rb");
  if (!file) return false;
  BYTE chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return !bytes.empty();
}

int change(HCERTSTORE store, bool add, const std::vector<BYTE>& der) {
  if (add) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)
               ? 0
               : 1;
  }
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!wanted) return 2;
  // Found by its SHA-1 thumbprint, the name the store files it under.
  BYTE thumbprint[20];
  DWORD size = sizeof thumbprint;
  const BOOL hashed = CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, thumbprint, &size);
  CertFreeCertificateContext(wanted);
  if (!hashed) return 1;
  CRYPT_HASH_BLOB hash = {size, thumbprint};
  int result = 0;
  while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash,
                                                           nullptr)) {
    if (!CertDeleteCertificateFromStore(found)) {  // frees `found` either way
      result = 1;
      break;
    }
  }
  return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || (std::wcscmp(argv[1], L"add") != 0 && std::wcscmp(argv[1], L"remove") != 0)) {
    std::fprintf(stderr, "usage: trust_root_certificate add|remove CERT.der\n");
    return 2;
  }
  std::vector<BYTE> der;
  if (!read_file(argv[2], der)) {
    std::fprintf(stderr, "trust_root_certificate: cannot read %ls\n", argv[2]);
    return 2;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    std::fprintf(stderr, "trust_root_certificate: CertOpenStore error %lu\n", GetLastError());
    return 1;
  }
  const int result = change(store, std::wcscmp(argv[1], L"add") == 0, der);
  if (result != 0) std::fprintf(stderr, "trust_root_certificate: %ls failed, error %lu\n", argv[1], GetLastError());
  CertCloseStore(store, 0);
  return result;
}
