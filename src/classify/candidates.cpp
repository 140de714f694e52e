#include "classify/candidates.h"

#include "classify/url_normalize.h"

namespace webmoat {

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
