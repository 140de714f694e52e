#include "classify/classify.h"

#include <algorithm>
#include <memory>

#include "classify/url_database.h"
#include "classify/url_normalize.h"

namespace webmoat {
namespace {

constexpr std::wstring_view kAddedWww = L"www.";

// "www." followed by a text, kept on the stack for ordinary URL lengths.
class WwwPrefixed {
 public:
  explicit WwwPrefixed(std::wstring_view text) {
    const std::size_t length = kAddedWww.size() + text.size();
    wchar_t* out = inline_;
    if (length > kInline) {
      heap_.reset(new wchar_t[length]);  // throws std::bad_alloc
      out = heap_.get();
    }
    std::copy(kAddedWww.begin(), kAddedWww.end(), out);
    std::copy(text.begin(), text.end(), out + kAddedWww.size());
    view_ = std::wstring_view(out, length);
  }
  WwwPrefixed(const WwwPrefixed&) = delete;
  WwwPrefixed& operator=(const WwwPrefixed&) = delete;

  std::wstring_view view() const { return view_; }

 private:
  static constexpr std::size_t kInline = 512;
  static_assert(UrlDatabase::kHeldText <= kInline, "a short text's retry is made without memory");
  wchar_t inline_[kInline];
  std::unique_ptr<wchar_t[]> heap_;
  std::wstring_view view_;
};

// The second pass, run only after a first pass that answered 0 with no match: the
// verdict location holds 1 already, so an error here leaves 1 there.
Result retry_www(std::wstring_view text, UrlDatabase& database, std::int32_t* verdict) noexcept {
  try {
    std::wstring_view rest;
    if (strip_www_prefix(text, rest)) return database.lookup(rest, verdict);
    const WwwPrefixed added(text);
    return database.lookup(added.view(), verdict);
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

// Both passes of an ordinary URL under one hold of the database's lock. The retry's
// text fits WwwPrefixed's own storage, so making it needs no memory.
Result classify_short(std::wstring_view text, UrlDatabase& database, std::int32_t* verdict) noexcept {
  try {
    std::wstring_view rest;
    if (strip_www_prefix(text, rest)) return database.lookup_both(text, rest, verdict);
    const WwwPrefixed added(text);
    return database.lookup_both(text, added.view(), verdict);
  } catch (...) {  // before the first pass: nothing is written yet
    return verdict ? WEBMOAT_ERROR_GENERAL : WEBMOAT_ERROR_INVALID_ARGUMENT;
  }
}

}  // namespace

Result classify_url(std::wstring_view url, UrlDatabase& database, std::int32_t* verdict) noexcept {
  std::wstring_view text;
  try {
    text = normalize_url(url);
  } catch (...) {  // nothing is written yet; a null location still answers 11
    return verdict ? WEBMOAT_ERROR_GENERAL : WEBMOAT_ERROR_INVALID_ARGUMENT;
  }
  if (text.size() + kAddedWww.size() <= UrlDatabase::kHeldText) return classify_short(text, database, verdict);
  const Result result = database.lookup(text, verdict);
  if (result != WEBMOAT_OK || *verdict != kVerdictNoEntry) return result;
  return retry_www(text, database, verdict);
}

}  // namespace webmoat
