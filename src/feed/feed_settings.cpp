// The settings key's values by name, type and default, and the product's name.
#include "feed/feed_settings.h"

#include <string_view>

#include "core/log.h"
#include "core/product.h"
#include "core/text.h"
#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

constexpr wchar_t kUrlValue[] = L"url";
constexpr wchar_t kServerIntervalValue[] = L"serverInterval";
constexpr wchar_t kVersionValue[] = L"version";
constexpr wchar_t kObsoleteValue[] = L"obsolete";
constexpr std::wstring_view kSigSuffix = L"_sig";
constexpr wchar_t kSequenceValue[] = L"sequence";
constexpr wchar_t kSequenceKeyValue[] = L"sequenceKey";
constexpr wchar_t kLastUpdateValue[] = L"lastUpdate";
constexpr wchar_t kNextUpdateValue[] = L"nextUpdate";
constexpr wchar_t kLastConfirmedValue[] = L"lastConfirmed";
constexpr wchar_t kIntervalValue[] = L"interval";
constexpr wchar_t kFailuresValue[] = L"failures";

std::wstring default_feed_url() {
  return std::wstring(L"http://") + build::kDefaultFeedHost + L"/Services/qfd.asmx/GetFile";
}

bool ends_with_sig_suffix(const std::wstring& name) {
  return name.size() > kSigSuffix.size() &&
         CompareStringOrdinal(name.c_str() + name.size() - kSigSuffix.size(), static_cast<int>(kSigSuffix.size()),
                              kSigSuffix.data(), static_cast<int>(kSigSuffix.size()), TRUE) == CSTR_EQUAL;
}

std::wstring sequence_text(const FeedStatement& statement) {
  return std::to_wstring(statement.sequence) + L" " + lower_hex(statement.sha256.data(), statement.sha256.size()) +
         L" " + statement.version;
}

// "<sequence> <64 hex digits> <version>"; the version comes last, so it may hold spaces.
bool parse_sequence_text(const std::wstring& text, InstalledSequence& installed) {
  const std::size_t space = text.find(L' ');
  if (space == 0 || space == std::wstring::npos || space > 19) return false;
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < space; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    sequence = sequence * 10 + static_cast<std::uint64_t>(text[i] - L'0');  // 19 digits fit
  }
  constexpr std::size_t kHexDigits = 64;
  if (text.size() < space + 1 + kHexDigits + 1 || text[space + 1 + kHexDigits] != L' ') return false;
  installed.sequence = sequence;
  installed.sha256 = text.substr(space + 1, kHexDigits);
  installed.version = text.substr(space + 1 + kHexDigits + 1);
  return true;
}

}  // namespace

std::wstring installed_product_name() {
  RegistryHandler product(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY);
  product.open(kProductKey, RegistryHandler::Access::read);  // a failure only makes the read fail
  std::wstring name;
  product.read_text(kProductNameValue, name);
  if (name.empty() || is_plain_folder_name(name)) return name;
  // Used as it stands, it would put the settings and the feeds elsewhere, or nowhere.
  std::wstring shown = name;
  for (wchar_t& c : shown) {
    if (c < 0x20 || c == 0x7F) c = L'?';  // a line break would forge a line of the log
  }
  log_key_value(L"---WEBMOAT---installed_product_name refusing a product name that is not one folder name", shown);
  return std::wstring();
}

std::wstring sig_value_name(const std::wstring& version) { return version + std::wstring(kSigSuffix); }

bool is_safe_version_text(const std::wstring& version) {
  for (const wchar_t c : version) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
  }
  return true;
}

Result FeedSettings::open(const std::wstring& path, Access access) {
  return key_.create(path, access) == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_REGISTRY;
}

Result FeedSettings::open_existing(const std::wstring& path, Access access) {
  return key_.open(path, access) == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_REGISTRY;
}

std::wstring FeedSettings::update_url() const {
  std::wstring url;
  if (key_.read_text(kUrlValue, url) != WEBMOAT_OK || url.empty()) {
    // The log's own text, which log readers match, names the manager's call.
    log_message(L"---WEBMOAT---FeedManager::get_update_url() - take default.");
    url = default_feed_url();
  }
  return url;
}

Result FeedSettings::write_update_url(const std::wstring& url) const {
  // A stored URL may carry a password; the log gets it masked, the registry gets it whole.
  return key_.write_text(kUrlValue, url, mask_url_credentials(url));
}

bool FeedSettings::server_interval() const {
  std::uint32_t value = 0;
  return key_.read_dword(kServerIntervalValue, value) != WEBMOAT_OK || value != 0;
}

Result FeedSettings::write_server_interval(bool supported) const {
  return key_.write_dword(kServerIntervalValue, supported ? 1 : 0);
}

Result FeedSettings::read_version_value(const wchar_t* name, std::wstring& version) const {
  std::wstring text;
  if (key_.read_text(name, text) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  if (!is_safe_version_text(text)) {
    log_key_value(L"---WEBMOAT---FeedUpdater refusing stored version text", text);
    return WEBMOAT_ERROR_REGISTRY;
  }
  version = std::move(text);
  return WEBMOAT_OK;
}

Result FeedSettings::read_version(std::wstring& version) const { return read_version_value(kVersionValue, version); }

Result FeedSettings::write_version(const std::wstring& version) const {
  return key_.write_text(kVersionValue, version);
}

Result FeedSettings::delete_version() const { return key_.delete_value(kVersionValue); }

Result FeedSettings::read_obsolete(std::wstring& version) const { return read_version_value(kObsoleteValue, version); }

Result FeedSettings::write_obsolete(const std::wstring& version) const {
  return key_.write_text(kObsoleteValue, version);
}

Result FeedSettings::delete_obsolete() const { return key_.delete_value(kObsoleteValue); }

Result FeedSettings::read_signature(const std::wstring& version, std::wstring& signature) const {
  return key_.read_text(sig_value_name(version), signature);
}

Result FeedSettings::write_signature(const std::wstring& version, const std::wstring& signature) const {
  return key_.write_text(sig_value_name(version), signature);
}

Result FeedSettings::delete_signature(const std::wstring& version) const {
  return key_.delete_value(sig_value_name(version));
}

std::vector<std::wstring> FeedSettings::signed_versions() const {
  std::vector<std::wstring> names;
  key_.value_names(names);
  std::vector<std::wstring> versions;
  for (const std::wstring& name : names) {
    if (ends_with_sig_suffix(name)) versions.push_back(name.substr(0, name.size() - kSigSuffix.size()));
  }
  return versions;
}

std::optional<InstalledSequence> FeedSettings::installed_sequence() const {
  std::wstring text;
  if (key_.read_text(kSequenceValue, text) != WEBMOAT_OK) return std::nullopt;
  InstalledSequence installed;
  if (!parse_sequence_text(text, installed)) {
    log_key_value(L"---WEBMOAT---FeedUpdater ignoring a \"sequence\" value it did not write", text);
    return std::nullopt;
  }
  return installed;
}

// The key first: "sequence" never stands beside the name of a key it was not verified under.
Result FeedSettings::write_sequence(const FeedStatement& statement, const std::wstring& key) const {
  if (const Result written = key_.write_text(kSequenceKeyValue, key); written != WEBMOAT_OK) return written;
  return key_.write_text(kSequenceValue, sequence_text(statement));
}

std::optional<std::wstring> FeedSettings::sequence_key() const {
  std::wstring text;
  if (key_.read_text(kSequenceKeyValue, text) != WEBMOAT_OK) return std::nullopt;
  return text;
}

Result FeedSettings::write_last_update(const SYSTEMTIME& time) const { return key_.write_time(kLastUpdateValue, time); }

Result FeedSettings::write_next_update(const SYSTEMTIME& time) const { return key_.write_time(kNextUpdateValue, time); }

Result FeedSettings::write_last_confirmed(const SYSTEMTIME& time) const {
  return key_.write_time(kLastConfirmedValue, time);
}

namespace {
std::optional<SYSTEMTIME> time_value(const RegistryHandler& key, const wchar_t* name) {
  SYSTEMTIME time{};
  return key.read_time(name, time) == WEBMOAT_OK ? std::optional<SYSTEMTIME>(time) : std::nullopt;
}
}  // namespace

std::optional<SYSTEMTIME> FeedSettings::last_update() const { return time_value(key_, kLastUpdateValue); }
std::optional<SYSTEMTIME> FeedSettings::next_update() const { return time_value(key_, kNextUpdateValue); }
std::optional<SYSTEMTIME> FeedSettings::last_confirmed() const { return time_value(key_, kLastConfirmedValue); }

std::uint32_t FeedSettings::stored_interval() const {
  std::uint32_t minutes = 0;
  return key_.read_dword(kIntervalValue, minutes) == WEBMOAT_OK ? minutes : 0;
}

Result FeedSettings::write_interval(std::uint32_t minutes) const { return key_.write_dword(kIntervalValue, minutes); }

bool FeedSettings::retry_pending() const {
  std::uint32_t failures = 0;
  return key_.read_dword(kFailuresValue, failures) == WEBMOAT_OK && failures != 0;
}

Result FeedSettings::mark_retry_pending() const { return key_.write_dword(kFailuresValue, 1); }

Result FeedSettings::clear_retry_pending() const { return key_.delete_value(kFailuresValue); }

Result FeedSettings::notify_change(HANDLE event) const { return key_.notify_value_change(event); }

}  // namespace webmoat
