#include "classify/url_normalize.h"

#include <locale>

namespace webmoat {
namespace {

constexpr std::wstring_view kHttpPrefix = L"http://";
constexpr std::wstring_view kHttpsPrefix = L"https://";
constexpr std::wstring_view kWwwPrefix = L"www.";
constexpr wchar_t kFragmentMark = L'#';

// The upper-case mapping of the global locale as it stands when the comparison starts.
// The library never sets that locale, so it is nearly always the classic one, which maps
// a-z only. That mapping is applied here directly: this runtime's classic wide ctype
// facet defers to the C runtime's towupper, which follows setlocale() of the shared C
// runtime, a setting any other module of the host process may change.
class UpperCase {
 public:
  UpperCase()
      : ctype_(locale_ == std::locale::classic() ? nullptr : &std::use_facet<std::ctype<wchar_t>>(locale_)) {}

  wchar_t operator()(wchar_t c) const {
    if (ctype_ != nullptr) return ctype_->toupper(c);
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - (L'a' - L'A')) : c;
  }

 private:
  std::locale locale_;  // keeps the facet alive
  const std::ctype<wchar_t>* ctype_;
};

// Whether `needle` matches `text` from `start` on; the caller guarantees the length.
bool matches_at(std::wstring_view needle, std::wstring_view text, std::size_t start, const UpperCase& upper) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (upper(needle[i]) != upper(text[start + i])) return false;
  }
  return true;
}

}  // namespace

std::ptrdiff_t find_nocase(std::wstring_view needle, std::wstring_view text) {
  if (needle.size() > text.size()) return -1;
  const UpperCase upper;
  for (std::size_t start = 0; start <= text.size() - needle.size(); ++start) {
    if (matches_at(needle, text, start, upper)) return static_cast<std::ptrdiff_t>(start);
  }
  return -1;
}

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
  return prefix.size() <= text.size() && matches_at(prefix, text, 0, UpperCase());
}

std::wstring_view normalize_url(std::wstring_view url) {
  std::wstring_view text = url;
  if (starts_with_nocase(url, kHttpPrefix)) {
    text.remove_prefix(kHttpPrefix.size());
  } else if (starts_with_nocase(url, kHttpsPrefix)) {
    text.remove_prefix(kHttpsPrefix.size());
  }
  const std::size_t mark = text.find(kFragmentMark);
  if (mark != std::wstring_view::npos && mark >= 1) text = text.substr(0, mark);
  return text;
}

bool strip_www_prefix(std::wstring_view text, std::wstring_view& rest) {
  if (!starts_with_nocase(text, kWwwPrefix)) return false;
  rest = text.substr(kWwwPrefix.size());
  return true;
}

std::wstring_view host_of_url(std::wstring_view url) { return url.substr(0, url.find(L'/')); }

}  // namespace webmoat
