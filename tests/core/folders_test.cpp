#include "core/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "core/product.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

std::wstring shell_path(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return std::wstring();
  return buffer;
}

TEST(Md5Hex16, LowNibbleOfEachDigestByte) {
  // Expected values: Python's hashlib.md5 over the UTF-16LE bytes, low four bits per byte.
  struct Row {
    const char* name;
    std::wstring text;
    std::wstring expected;
  };
  const Row rows[] = {
      {"empty text", L"", L"4dc9f0249098c82e"},
      {"abc, two bytes per character, no NUL", L"abc", L"e43f063d83f06d35"},
      {"non-ASCII path", L"C:\\users\\j\u00f6rg\\AppData\\Local", L"db4eeb326e67ae28"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(md5_hex16(row.text), row.expected);
  }
}

TEST(ResolveFolder, EnvironmentFirstThenShellTable) {
  const std::wstring local_app_data = shell_path(CSIDL_LOCAL_APPDATA);
  ASSERT_FALSE(local_app_data.empty());
  // The roaming folder must not be what "APPDATA" resolves to through the table.
  ASSERT_NE(local_app_data, shell_path(CSIDL_APPDATA));

  struct Row {
    const char* name;
    std::wstring folder;
    std::wstring variable;  // set to `value` when `set`, else removed
    bool set;
    std::wstring value;
    bool found;
    std::wstring path;
  };
  const std::wstring long_value = L"C:\\" + std::wstring(996, L'x');
  const Row rows[] = {
      {"lower-case name, variable unset: local app data", L"appdata", L"APPDATA", false, L"",
       true, local_app_data},
      {"empty variable falls through to the table", L"APPDATA", L"APPDATA", true, L"", true,
       local_app_data},
      {"variable wins over the table", L"APPDATA", L"APPDATA", true, L"X:\\roaming", true,
       L"X:\\roaming"},
      {"COMMONAPPDATA", L"CommonAppData", L"COMMONAPPDATA", false, L"", true,
       shell_path(CSIDL_COMMON_APPDATA)},
      {"ProgramFiles", L"PROGRAMFILES", L"ProgramFiles", false, L"", true,
       shell_path(CSIDL_PROGRAM_FILES)},
      {"TEMP from the environment", L"TEMP", L"TEMP", true, L"C:\\scratch", true, L"C:\\scratch"},
      {"TEMP unset", L"TEMP", L"TEMP", false, L"", false, L""},
      {"259 characters fit the first buffer", L"WEBMOAT_TEST_FOLDER", L"WEBMOAT_TEST_FOLDER", true,
       std::wstring(259, L'a'), true, std::wstring(259, L'a')},
      {"260 characters need the second read", L"WEBMOAT_TEST_FOLDER", L"WEBMOAT_TEST_FOLDER", true,
       std::wstring(260, L'b'), true, std::wstring(260, L'b')},
      {"long value read completely", L"WEBMOAT_TEST_FOLDER", L"WEBMOAT_TEST_FOLDER", true,
       long_value, true, long_value},
      {"unknown name", L"WEBMOAT_TEST_FOLDER", L"WEBMOAT_TEST_FOLDER", false, L"", false, L""},
      {"empty name", L"", L"WEBMOAT_TEST_FOLDER", false, L"", false, L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv env;
    if (row.set) {
      env.set(row.variable, row.value);
    } else {
      env.unset(row.variable);
    }
    std::wstring path = L"left over";
    EXPECT_EQ(resolve_folder(row.folder, path), row.found);
    EXPECT_EQ(path, row.path);
  }
}

// The product name becomes one folder below the local application-data folder and one
// key below SOFTWARE; whatever could name anything else counts as no name at all.
TEST(ProductFolders, OnlyOnePlainFolderNameIsTaken) {
  struct Row {
    const char* name;
    std::wstring installed;
    bool taken;
  };
  const Row rows[] = {
      {"a name", L"Acme", true},
      {"the default's own name", L"Qora Lumen", true},
      {"a leading blank", L" Acme", true},
      {"an inner dot", L"Acme.Suite", true},
      {"longer than a device name", L"CONSOLE", true},
      {"COM with two digits", L"COM10", true},
      {"missing or empty", L"", false},
      {"a backslash", L"a\\b", false},
      {"a slash", L"a/b", false},
      {"climbing out", L"x\\..\\..\\users\\Public", false},
      {"dot", L".", false},
      {"dot dot", L"..", false},
      {"a trailing dot", L"Acme.", false},
      {"a blank", L" ", false},
      {"a trailing blank", L"Acme ", false},
      {"a drive or stream separator", L"c:x", false},
      {"a wildcard", L"Ac*e", false},
      {"a character no file name holds", L"bad<name", false},
      {"a tab", L"Ac\tme", false},
      {"a line break", L"Acme\r\nforged", false},
      {"DEL", L"Acme\x7f", false},
      {"CON", L"CON", false},
      {"a device name in lower case", L"nul", false},
      {"a device name with an extension", L"aux.txt", false},
      {"a device name with blanks before the extension", L"PRN  .log", false},
      {"a numbered port", L"com1", false},
      {"a printer port", L"LPT9", false},
      {"a port with a superscript digit", L"COM\u00b9", false},
      {"the console's input", L"CONIN$", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_plain_folder_name(row.installed), row.taken);
    const std::wstring product = product_or_default(row.installed);
    EXPECT_EQ(product, row.taken ? row.installed : std::wstring(kDefaultProductName));
    EXPECT_EQ(settings_path_of(product), L"SOFTWARE\\" + product + L"\\Webmoat\\Url");
    EXPECT_EQ(feed_folder_of(L"C:\\local", product), L"C:\\local\\" + product + L"\\Webmoat");
  }
}

TEST(UpdateLockName, HashOfTheAppDataFolder) {
  {
    test::ScopedEnv env;
    env.set(L"APPDATA", L"C:\\some\\folder");
    EXPECT_EQ(update_lock_name(), L"Local\\Webmoat" L"ecb14905ba3344a1");
  }
  std::wstring app_data;
  resolve_folder(L"APPDATA", app_data);
  const std::wstring name = update_lock_name();
  EXPECT_EQ(name, L"Local\\Webmoat" + md5_hex16(app_data));
  const std::wstring prefix = L"Local\\Webmoat";
  ASSERT_EQ(name.size(), prefix.size() + 16);
  EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef", prefix.size()), std::wstring::npos);
}

}  // namespace
}  // namespace webmoat
