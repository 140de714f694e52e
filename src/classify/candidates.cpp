#include "classify/candidates.h"

#include <algorithm>
#include <cstring>

#include "classify/url_normalize.h"

namespace webmoat {
namespace {

bool no_zero(const char* bytes) { return bytes[0] != 0 && bytes[1] != 0 && bytes[2] != 0 && bytes[3] != 0; }

}  // namespace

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
  const char* const bytes = bytes_;
  KeyHash hash;
  std::size_t end = size_;
  std::size_t position = size_;
  for (std::size_t i = tails_; i-- > 0;) {
    Tail& current = tail(i);
    while (position > current.begin) {
      if (position - current.begin >= 4 && no_zero(bytes + position - 4)) {
        position -= 4;
        hash.prepend4(bytes + position);
      } else if (bytes[--position] == 0) {
        hash = KeyHash();
        end = position;
      } else {
        hash.prepend(bytes[position]);
      }
    }
    current.end = end;
    current.hash = hash.value();
  }
  hashed_bytes_ += size_ - position;
}

std::size_t CandidateKeys::next(Batch& keys) {
  std::size_t begins[kBatch];  // views are made last: converting may move the key text
  std::size_t count = 0;
  for (; count < kBatch && next_ < candidates_.size(); ++count) {
    const std::wstring_view candidate = candidates_[next_++];
    if (candidate.data() != text_.data()) {
      const Tail& current = tail(next_tail_++);
      begins[count] = current.begin;
      keys[count] = {std::string_view(nullptr, current.end - current.begin), current.hash};
      continue;
    }
    // A prefix of the text; their ends only grow along the list.
    convert_to(candidate.size());
    const std::size_t end = std::min(size_, first_zero_);
    KeyHash hash = prefix_hash_;
    std::size_t i = prefix_hashed_;
    for (; i + 4 <= end; i += 4) hash.append4(bytes_ + i);  // no zero byte lies before `end`
    for (; i < end; ++i) hash.append(bytes_[i]);
    hashed_bytes_ += end - std::min(end, prefix_hashed_);
    prefix_hashed_ = std::max(prefix_hashed_, end);
    prefix_hash_ = hash;
    begins[count] = 0;
    keys[count] = {std::string_view(nullptr, end), hash.value()};
  }
  for (std::size_t i = 0; i < count; ++i) keys[i].text = std::string_view(bytes_ + begins[i], keys[i].text.size());
  return count;
}

// Characters up to 0x7F are the same bytes in every ANSI code page; a run of others is
// converted whole. A run never holds a NUL, and it ends beside a "." or "/" or at the
// text's end, so it never splits a surrogate pair.
void CandidateKeys::convert_to(std::size_t position) {
  const wchar_t* const text = text_.data();
  while (converted_ < position) {
    const std::size_t begin = converted_;
    std::size_t end = begin;
    while (end < position && text[end] < 0x80) ++end;
    if (end > begin) {
      char* const out = grow(end - begin);
      for (std::size_t i = 0; i < end - begin; ++i) out[i] = static_cast<char>(text[begin + i]);
      if (first_zero_ == std::string::npos) {
        const void* zero = std::memchr(out, 0, end - begin);
        if (zero != nullptr) first_zero_ = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes_);
      }
    } else {
      while (end < position && text[end] >= 0x80) ++end;
      const std::string_view run = to_narrow(text_.substr(begin, end - begin), run_);
      std::copy(run.begin(), run.end(), grow(run.size()));
    }
    converted_ = end;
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
