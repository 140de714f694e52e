// The version identity of the shipped modules, read back the way Windows shows it:
// the version resource through GetFileVersionInfoW, the image version from the PE
// header, both against the project version of the build and the macros of webmoat.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "api/webmoat.h"

namespace {

struct Module {
  const char* name;
  const wchar_t* path;
  DWORD file_type;
  const wchar_t* original_name;
};

const Module kModules[] = {
    {"webmoat.dll", WEBMOAT_TEST_DLL, VFT_DLL, L"webmoat.dll"},
    {"webmoat-cli.exe", WEBMOAT_TEST_CLI, VFT_APP, L"webmoat-cli.exe"},
};

class VersionBlock {
 public:
  explicit VersionBlock(const wchar_t* path) {
    DWORD ignored = 0;
    block_.resize(GetFileVersionInfoSizeW(path, &ignored));
    if (block_.empty() || !GetFileVersionInfoW(path, 0, static_cast<DWORD>(block_.size()), block_.data()))
      block_.clear();
  }
  bool present() const { return !block_.empty(); }
  const VS_FIXEDFILEINFO* fixed() {
    void* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block_.data(), L"\\", &info, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(info);
  }
  std::wstring text(const wchar_t* name) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block_.data(), path.c_str(), &value, &length) || length == 0) return L"<missing>";
    return static_cast<const wchar_t*>(value);
  }

 private:
  std::vector<char> block_;
};

// MajorImageVersion and MinorImageVersion of a PE32 file's optional header.
bool image_version(const wchar_t* path, WORD& major, WORD& minor) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> head(4096);
  DWORD got = 0;
  const bool read = ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
  CloseHandle(file);
  if (!read || got < sizeof(IMAGE_DOS_HEADER)) return false;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  if (dos->e_lfanew < 0 || static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > got) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(head.data() + dos->e_lfanew);
  major = nt->OptionalHeader.MajorImageVersion;
  minor = nt->OptionalHeader.MinorImageVersion;
  return true;
}

std::wstring wide(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

TEST(VersionResource, HeaderMacrosAreTheProjectVersion) {
  EXPECT_EQ(WEBMOAT_VERSION_MAJOR, WEBMOAT_TEST_VERSION_MAJOR);
  EXPECT_EQ(WEBMOAT_VERSION_MINOR, WEBMOAT_TEST_VERSION_MINOR);
  EXPECT_EQ(WEBMOAT_VERSION_PATCH, WEBMOAT_TEST_VERSION_PATCH);
  EXPECT_STREQ(WEBMOAT_VERSION_STRING, WEBMOAT_TEST_VERSION);
}

TEST(VersionResource, EachModuleSaysTheProjectVersion) {
  const std::wstring version = wide(WEBMOAT_TEST_VERSION);
  for (const Module& module : kModules) {
    SCOPED_TRACE(module.name);
    VersionBlock block(module.path);
    ASSERT_TRUE(block.present()) << "no version resource";
    const VS_FIXEDFILEINFO* fixed = block.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(WEBMOAT_TEST_VERSION_MINOR, WEBMOAT_TEST_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(MAKELONG(0, WEBMOAT_TEST_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, module.file_type);
    EXPECT_EQ(block.text(L"FileVersion"), version);
    EXPECT_EQ(block.text(L"ProductVersion"), version);
    EXPECT_EQ(block.text(L"ProductName"), L"webmoat");
    EXPECT_EQ(block.text(L"CompanyName"), wide(WEBMOAT_TEST_COMPANY_NAME));
    EXPECT_EQ(block.text(L"LegalCopyright"), wide(WEBMOAT_TEST_LEGAL_COPYRIGHT));
    // Prerelease exactly while CHANGELOG.md calls the version unreleased; no product
    // module is a special build.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, DWORD(WEBMOAT_TEST_PRERELEASE ? VS_FF_PRERELEASE : 0));
    EXPECT_EQ(block.text(L"SpecialBuild"), L"<missing>");
    EXPECT_EQ(block.text(L"OriginalFilename"), module.original_name);
    EXPECT_NE(block.text(L"FileDescription"), L"<missing>");

    WORD major = 0, minor = 0;
    ASSERT_TRUE(image_version(module.path, major, minor));
    EXPECT_EQ(major, WEBMOAT_TEST_VERSION_MAJOR);
    EXPECT_EQ(minor, WEBMOAT_TEST_VERSION_MINOR);
  }
}

#ifdef WEBMOAT_TEST_FAULTS_DLL
// The fault-injection variant says what it is, so that a release can be checked for it.
TEST(VersionResource, TheFaultInjectionVariantCarriesItsMarker) {
  VersionBlock block(WEBMOAT_TEST_FAULTS_DLL);
  ASSERT_TRUE(block.present());
  const VS_FIXEDFILEINFO* fixed = block.fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_NE(fixed->dwFileFlags & VS_FF_SPECIALBUILD, 0u);
  EXPECT_EQ(block.text(L"SpecialBuild"), wide(WEBMOAT_TEST_FAULTS_MARKER));
  EXPECT_EQ(block.text(L"OriginalFilename"), L"webmoat_faults.dll");
  EXPECT_EQ(block.text(L"FileVersion"), wide(WEBMOAT_TEST_VERSION));
}
#endif

}  // namespace
