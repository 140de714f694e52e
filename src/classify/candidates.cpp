#include "classify/candidates.h"

#include <algorithm>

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

CandidateKeys::CandidateKeys(std::wstring_view text, const CandidateList& candidates)
    : text_(text), candidates_(candidates) {
  // The host's tails are the candidates that do not begin the text: the domain keys
  // after the host itself, in the order of their beginnings.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t begin = static_cast<std::size_t>(candidates[i].data() - text.data());
    if (begin == 0) {
      if (i > 0) break;
      continue;
    }
    convert_to(begin);
    const Tail added{size_, 0, 0};
    if (tails_ < tails_inline_.size()) {
      tails_inline_[tails_] = added;
    } else {
      tails_spill_.push_back(added);  // throws std::bad_alloc
    }
    ++tails_;
  }
  convert_to(host_of_url(text).size());
  hash_tails();
}

// Every tail ends at the host's end, or at a zero byte before it: from the host's end
// backwards, each byte extends the hash of the tail that begins there, and a zero byte
// starts an empty one.
void CandidateKeys::hash_tails() {
  KeyHash hash;
  std::size_t end = size_;
  std::size_t position = size_;
  for (std::size_t i = tails_; i-- > 0;) {
    Tail& current = tail(i);
    for (; position > current.begin; ++hashed_bytes_) {
      const char byte = bytes_[--position];
      if (byte == 0) {
        hash = KeyHash();
        end = position;
      } else {
        hash.prepend(byte);
      }
    }
    current.end = end;
    current.hash = hash.value();
  }
}

bool CandidateKeys::next(CandidateKey& key) {
  if (next_ == candidates_.size()) return false;
  const std::wstring_view candidate = candidates_[next_++];
  if (candidate.data() != text_.data()) {
    const Tail& current = tail(next_tail_++);
    key = {std::string_view(bytes_ + current.begin, current.end - current.begin), current.hash};
    return true;
  }
  // A prefix of the text; their ends only grow along the list.
  convert_to(candidate.size());
  const std::size_t end = std::min(size_, first_zero_);
  for (; prefix_hashed_ < end; ++prefix_hashed_, ++hashed_bytes_) prefix_hash_.append(bytes_[prefix_hashed_]);
  key = {std::string_view(bytes_, end), prefix_hash_.value()};
  return true;
}

// Characters up to 0x7F are the same bytes in every ANSI code page; a run of others is
// converted whole. A run never holds a NUL, and it ends beside a "." or "/" or at the
// text's end, so it never splits a surrogate pair.
void CandidateKeys::convert_to(std::size_t position) {
  while (converted_ < position) {
    std::size_t end = converted_;
    if (text_[end] >= 0x80) {
      while (end < position && text_[end] >= 0x80) ++end;
      const std::string_view run = to_narrow(text_.substr(converted_, end - converted_), run_);
      std::copy(run.begin(), run.end(), grow(run.size()));
      converted_ = end;
      continue;
    }
    while (end < position && text_[end] < 0x80) ++end;
    char* out = grow(end - converted_);
    for (; converted_ < end; ++converted_, ++out) {
      *out = static_cast<char>(text_[converted_]);
      if (*out == 0 && first_zero_ == std::string::npos) first_zero_ = static_cast<std::size_t>(out - bytes_);
    }
  }
}

// Room for `bytes` more bytes of key text, counted in at once.
char* CandidateKeys::grow(std::size_t bytes) {
  if (bytes > capacity_ - size_) {
    const std::size_t wanted = std::max(size_ + std::max(bytes, text_.size() - converted_), capacity_ * 2);
    std::string grown(wanted, '\0');  // throws std::bad_alloc
    std::copy(bytes_, bytes_ + size_, grown.begin());
    heap_.swap(grown);
    bytes_ = &heap_[0];
    capacity_ = wanted;
  }
  char* out = bytes_ + size_;
  size_ += bytes;
  return out;
}

}  // namespace webmoat
