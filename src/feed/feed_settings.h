// FeedSettings: the settings key below HKEY_CURRENT_USER as one operation sees it, and
// the one place that knows the names, types and defaults of its values. Every value of
// the key is read and written here, each through its own typed call; the registry class
// below it knows no value names. Like the handler it holds, an object serves one
// operation on one thread: it opens the key once and closes it when it goes.
//
// The values (a missing one reads as the default named):
//   "url"             string  feed server URL; missing or empty: the built-in one
//   "serverInterval"  DWORD   non-zero: the server's interval is required and honoured;
//                             missing: honoured
//   "version"         string  the installed version; also names its feed file
//   "<version>_sig"   string  the signature value of each stored version (its statement)
//   "sequence"        string  "<sequence> <sha256 hex> <version>": the highest signed
//                             sequence installed, with the version and digest it came with
//   "sequenceKey"     string  the key that signature verified under (statement_check.h's
//                             key_name); missing when an older library wrote "sequence"
//   "obsolete"        string  the version installed before the last update
//   "lastUpdate"      time    16 bytes: the local time of the last install
//   "nextUpdate"      time    16 bytes: the local time the next update is due
//   "lastConfirmed"   time    16 bytes: the local time of the last update that found the
//                             installed version the latest (installed it, or heard 200)
//   "interval"        DWORD   minutes between updates; missing or 0: 1440
//   "failures"        DWORD   non-zero while a failed update waits for its quick retry
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/registry_handler.h"
#include "core/result.h"
#include "feed/feed_statement.h"

namespace webmoat {

// "Product Name" under HKLM\SOFTWARE\Qora Ravel (core/product.h), read afresh on each
// call: empty when the key or the value is missing, and (with a log line) when the value
// is not one plain folder name. Read in the 32-bit view, where the x86 build (and the
// product's installer) sees it, so that 32-bit and 64-bit hosts of one user derive the
// same settings key and feed folder; for the x86 build the flag changes nothing.
std::wstring installed_product_name();

// The name of the settings value that holds the signature of `version`: version + "_sig".
std::wstring sig_value_name(const std::wstring& version);

// Whether a version text may become part of a file name in the feed folder: one that
// could name another folder, a device or an alternate data stream is refused, whether
// a server offered it or the settings key holds it.
bool is_safe_version_text(const std::wstring& version);

// What "sequence" records: the highest sequence installed and the version and digest
// (64 lower-case hex digits) it was installed with.
struct InstalledSequence {
  std::uint64_t sequence = 0;
  std::wstring sha256;
  std::wstring version;
};

class FeedSettings {
 public:
  using Access = RegistryHandler::Access;

  // Opens the key at `path`, creating it with its missing parents when it is not there:
  // 0, or 7.
  Result open(const std::wstring& path, Access access);
  // Opens the key at `path` only when it is there: 0, or 7.
  Result open_existing(const std::wstring& path, Access access);

  // Every read below answers its default, and every write 7, when the key is not open.

  // "url", or the built-in feed service URL when it is missing or empty (logged).
  std::wstring update_url() const;
  // Writes "url"; the log shows it with its credentials masked. 0, or 7.
  Result write_update_url(const std::wstring& url) const;
  // "serverInterval" as a flag: true when missing.
  bool server_interval() const;
  Result write_server_interval(bool supported) const;

  // "version": 0, or 7 when it is missing or not a safe version text (logged: an unsafe
  // text names no version at all, so nothing outside the feed folder is ever read or
  // deleted on its account). `version` changes only on 0.
  Result read_version(std::wstring& version) const;
  Result write_version(const std::wstring& version) const;
  Result delete_version() const;
  // "obsolete", read as "version" is.
  Result read_obsolete(std::wstring& version) const;
  Result write_obsolete(const std::wstring& version) const;
  Result delete_obsolete() const;

  // The signature value of `version`: 0, or 7 when it is missing.
  Result read_signature(const std::wstring& version, std::wstring& signature) const;
  Result write_signature(const std::wstring& version, const std::wstring& signature) const;
  Result delete_signature(const std::wstring& version) const;
  // The version texts that signature values are stored for, as the key lists them (not
  // checked for safety); empty when the names cannot be listed.
  std::vector<std::wstring> signed_versions() const;

  // "sequence"; none when it is missing or not in the form this library writes (logged).
  std::optional<InstalledSequence> installed_sequence() const;
  // Records `statement` as the highest sequence installed, verified under the key named
  // `key`: 0, or 7.
  Result write_sequence(const FeedStatement& statement, const std::wstring& key) const;
  // "sequenceKey"; none when it is missing.
  std::optional<std::wstring> sequence_key() const;

  Result write_last_update(const SYSTEMTIME& time) const;
  Result write_next_update(const SYSTEMTIME& time) const;
  Result write_last_confirmed(const SYSTEMTIME& time) const;
  // The three times; none when missing or not 16 bytes.
  std::optional<SYSTEMTIME> last_update() const;
  std::optional<SYSTEMTIME> next_update() const;
  std::optional<SYSTEMTIME> last_confirmed() const;
  // "interval": the stored minutes, 0 when missing.
  std::uint32_t stored_interval() const;
  Result write_interval(std::uint32_t minutes) const;
  // "failures": whether a quick retry has been spent; setting it and clearing it.
  bool retry_pending() const;
  Result mark_retry_pending() const;
  Result clear_retry_pending() const;

  // Signals `event` once when a value of the key is set or deleted (arm it again for the
  // next change): 0, or 7.
  Result notify_change(HANDLE event) const;

 private:
  Result read_version_value(const wchar_t* name, std::wstring& version) const;

  RegistryHandler key_{HKEY_CURRENT_USER};
};

}  // namespace webmoat
