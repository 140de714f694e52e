#include "feedfile/text_digest.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace webmoat {
namespace {

// Copies that may wait for the helper: a few bzip2 blocks (under 1 MB each).
constexpr std::size_t kMaxWaitingCopies = 4;

}  // namespace

// Shared by the owner and the helper; whoever holds `hashing` feeds the hash, in order.
struct TextDigest::State {
  struct Block {
    std::string copy;
    std::string_view view;  // into `copy`, or the owner's bytes
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> waiting;
  std::size_t copies = 0;
  bool hashing = false;
  bool closed = false;  // the helper takes nothing more
  bool began = false;
  bool failed = false;  // a copy could not be made
  Sha256 sha;
  Result started = WEBMOAT_OK;

  // Hashes the oldest waiting block with `lock` released meanwhile. Needs !hashing.
  void hash_front(std::unique_lock<std::mutex>& lock) {
    Block block = std::move(waiting.front());
    waiting.pop_front();
    if (!block.copy.empty()) --copies;
    hashing = true;
    lock.unlock();
    sha.add(block.view);  // a failure sticks: finish() reports it
    lock.lock();
    hashing = false;
    changed.notify_all();
  }

  void help() {
    std::unique_lock<std::mutex> lock(mutex);
    began = true;
    for (;;) {
      changed.wait(lock, [&] { return closed || (!waiting.empty() && !hashing); });
      if (closed) return;  // the owner hashes the rest
      hash_front(lock);
    }
  }
};

TextDigest::TextDigest() : state_(std::make_shared<State>()) { state_->started = state_->sha.start(); }

TextDigest::~TextDigest() {
  bool began = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hashing; });
    began = state_->began;
  }
  // A helper that has not begun yet leaves as soon as it does: `closed` is set.
  if (helper_started_) helper_.wait_for({began});
}

void TextDigest::start_helper() noexcept {
  if (helper_started_) return;
  helper_started_ = true;
  std::shared_ptr<State> held = state_;
  helper_.start([held] { held->help(); });  // without it, finish() hashes everything
}

void TextDigest::add_view(std::string_view block) noexcept {
  try {
    start_helper();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->waiting.push_back(State::Block{std::string(), block});
    state_->changed.notify_all();
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failed = true;
  }
}

void TextDigest::add_copy(std::string_view block) noexcept {
  if (block.empty()) return;
  try {
    start_helper();
    State::Block copied{std::string(block), std::string_view()};
    copied.view = copied.copy;
    std::unique_lock<std::mutex> lock(state_->mutex);
    while (state_->copies >= kMaxWaitingCopies) {
      if (!state_->hashing) {
        state_->hash_front(lock);
      } else {
        state_->changed.wait(lock);
      }
    }
    state_->waiting.push_back(std::move(copied));
    ++state_->copies;
    state_->changed.notify_all();
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failed = true;
  }
}

bool TextDigest::failed() const noexcept {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failed;
}

Result TextDigest::finish(Sha256::Digest& digest, std::wstring& reason) noexcept {
  if (finished_) {
    reason = L"the digest was taken already";
    return WEBMOAT_ERROR_DATA;
  }
  finished_ = true;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->closed = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return !state_->hashing; });
  while (!state_->waiting.empty()) state_->hash_front(lock);
  if (state_->failed) {
    reason = L"no memory to hash the text";
    return WEBMOAT_ERROR_DATA;
  }
  if (state_->started != WEBMOAT_OK || state_->sha.finish(digest) != WEBMOAT_OK) {
    reason = L"the text could not be hashed: " + state_->sha.failure().text();
    return WEBMOAT_ERROR_DATA;
  }
  return WEBMOAT_OK;
}

}  // namespace webmoat
