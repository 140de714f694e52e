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

}  // namespace

Result classify_url(std::wstring_view url, UrlDatabase& database, std::int32_t* verdict) noexcept {
  std::wstring_view text;
  try {
    text = normalize_url(url);
  } catch (...) {  // nothing is written yet; a null location still answers 11
    return verdict ? WEBMOAT_ERROR_GENERAL : WEBMOAT_ERROR_INVALID_ARGUMENT;
  }
  const Result result = database.lookup(text, verdict);
  if (result != WEBMOAT_OK || *verdict != kVerdictNoEntry) return result;
  return retry_www(text, database, verdict);
}

void collect_domain_keys(std::wstring_view host, CandidateList& list) {
  const std::size_t before = list.size();
  std::size_t position = 0;
  while (position < host.size()) {
    list.push_back(host.substr(position));
    const std::size_t dot = host.find(L'.', position);
    if (dot == std::wstring_view::npos) break;
    position = dot + 1;
  }
  // The shortest tail is the last label alone (a top-level domain): never a candidate.
  if (list.size() > before) list.pop_back();
}

void collect_path_keys(std::wstring_view text, CandidateList& list) {
  for (std::size_t slash = text.find(L'/'); slash != std::wstring_view::npos; slash = text.find(L'/', slash + 1)) {
    if (slash == 0) continue;
    list.push_back(text.substr(0, slash));
    list.push_back(text.substr(0, slash + 1));
  }
}

void collect_candidates(std::wstring_view text, CandidateList& list) {
  collect_domain_keys(host_of_url(text), list);
  collect_path_keys(text, list);
  list.push_back(text);
}

}  // namespace webmoat
