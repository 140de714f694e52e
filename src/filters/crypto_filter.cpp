#include "filters/crypto_filter.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "filters/crypto_context.h"
#include "filters/helper_threads.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kGrowStep = 4096;
constexpr std::uint32_t kBlockSize = 16;
// Room left under the 32-bit lengths of the platform calls for growth and padding.
constexpr std::uint32_t kMaxInput = std::numeric_limits<std::uint32_t>::max() - 2 * kGrowStep;

// A fresh context holding the feed key with vector and mode set; false with the reason
// in the context's failure().
bool prepare(CryptoContext& context) {
  if (context.acquire() && context.import_key() && context.set_iv()) return true;
  context.release();
  return false;
}

// A fresh context holding the feed key, with `vector` as its chaining vector.
bool prepare(CryptoContext& context, const BYTE* vector) {
  if (prepare(context) && context.set_iv(vector)) return true;
  context.release();
  return false;
}

// A CryptoAPI call of a filter's own that failed, with GetLastError's value now.
FilterFailure call_failure(const wchar_t* call) {
  FilterFailure failure;
  fail(failure, call, FilterFailure::Code::kWindows, static_cast<std::int32_t>(GetLastError()));
  return failure;
}

// Threads one decryption may use: the processors this process may run on, at most four.
unsigned decrypt_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// Below this a single call is quicker than starting threads.
constexpr std::uint32_t kParallelMinimum = 512 * 1024;

// CBC decryption of block i needs only ciphertext blocks i - 1 and i, so the ciphertext
// splits into chunks that decrypt independently, in place, each on a context of its own
// and with the last ciphertext block in front of it as its vector (the feed vector for
// the first chunk). Those vectors are saved before any chunk is decrypted over. Only
// the last chunk is the final call, which checks and removes the padding.
class ChunkDecryption final : public SharedTasks {
 public:
  ChunkDecryption(char* bytes, std::uint32_t count, std::size_t chunks)
      : SharedTasks(chunks), bytes_(bytes), bounds_(chunks + 1), vectors_(chunks), failures_(chunks) {
    const std::uint32_t blocks = count / kBlockSize;
    for (std::size_t i = 0; i < chunks; ++i) {
      bounds_[i] = static_cast<std::uint32_t>(blocks * std::uint64_t{i} / chunks) * kBlockSize;
      if (i > 0) std::copy(bytes + bounds_[i] - kBlockSize, bytes + bounds_[i], vectors_[i].begin());
    }
    bounds_[chunks] = count;
  }

  std::uint32_t result_length() const { return result_length_; }
  // The first chunk's failure, once run() failed; a thread that could not start is none.
  FilterFailure failure() const {
    for (const FilterFailure& failure : failures_) {
      if (failure.failed()) return failure;
    }
    FilterFailure none;
    fail(none, L"decryption threads failed");
    return none;
  }

 private:
  bool run_task(std::size_t i) override {
    CryptoContext context;
    if (!(i == 0 ? prepare(context) : prepare(context, vectors_[i].data()))) {
      failures_[i] = context.failure();
      return false;
    }
    const bool last = i + 1 == count();
    DWORD length = bounds_[i + 1] - bounds_[i];
    if (!CryptDecrypt(context.key(), 0, last ? TRUE : FALSE, 0, reinterpret_cast<BYTE*>(bytes_ + bounds_[i]),
                      &length)) {
      note_decrypt_failure(GetLastError());
      failures_[i] = call_failure(L"CryptDecrypt");
      return false;
    }
    if (last) result_length_ = bounds_[i] + length;
    return true;
  }

  char* const bytes_;  // the caller's buffer, which outlives every task
  std::vector<std::uint32_t> bounds_;
  std::vector<std::array<BYTE, CryptoContext::kIvSize>> vectors_;
  std::vector<FilterFailure> failures_;  // each written only by the thread of its chunk
  std::uint32_t result_length_ = 0;
};

// The first capacity: room for the whole input and one more byte when its length is
// known, so that one read takes it all and sees its end, and the buffer never moves.
std::uint32_t first_capacity(const ByteSource& source) {
  const std::optional<std::uint64_t> remaining = source.remaining();
  if (!remaining || *remaining >= kMaxInput - kGrowStep) return kGrowStep;
  return static_cast<std::uint32_t>(*remaining / kGrowStep * kGrowStep + kGrowStep);
}

}  // namespace

bool CryptoFilter::filter() {
  ByteSource& source = *input();
  std::string buffer;
  std::uint32_t capacity = first_capacity(source);
  std::uint32_t count = 0;
  buffer.reserve(capacity + kBlockSize);  // Encrypt's padding: no move either
  buffer.assign(capacity, '\0');
  while (source.readable() && !source.at_end()) {
    count += static_cast<std::uint32_t>(source.read(&buffer[count], capacity - count));
    if (!source.at_end() && count == capacity) {
      if (capacity >= kMaxInput) return fail(L"input too large");
      capacity += kGrowStep;
      buffer.resize(capacity);
    }
  }
  if (!source.at_end()) return fail(L"read error");

  std::uint32_t result_length = 0;
  if (!crypt(buffer, capacity, count, result_length)) return false;
  buffer.resize(result_length);
  return output().adopt(std::move(buffer)) || fail(L"output refused");
}

bool Encrypt::crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
                    std::uint32_t& result_length) {
  CryptoContext context;
  if (!prepare(context)) return fail(context.failure());
  const std::uint32_t needed = (count / kBlockSize + 1) * kBlockSize;
  if (needed > capacity) {
    buffer.resize(needed);
    capacity = needed;
  }
  DWORD length = count;
  if (!CryptEncrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(&buffer[0]), &length, capacity)) {
    note_crypto_failure(GetLastError());  // any bytes encrypt: the provider failed
    result_length = 0;
    return fail(call_failure(L"CryptEncrypt"));
  }
  result_length = length;
  return true;
}

struct EncryptInParts::Context {
  CryptoContext crypto;
  bool ready = false;
};

EncryptInParts::EncryptInParts() : context_(std::make_unique<Context>()) {}
EncryptInParts::~EncryptInParts() = default;

bool EncryptInParts::add(std::string& part, bool last) {
  const auto refuse = [&](const FilterFailure& why) {
    failure_ = why;
    failure_.stage = L"Encrypt";
    ended_ = true;
    part.clear();
    return false;
  };
  if (ended_) {
    FilterFailure late;
    fail(late, L"a part after the last");
    return refuse(late);
  }
  if (!context_->ready) {
    if (!prepare(context_->crypto)) return refuse(context_->crypto.failure());
    context_->ready = true;
  }
  if (!waiting_.empty()) {
    part.insert(0, waiting_);
    waiting_.clear();
  }
  if (part.size() >= kMaxInput) {
    FilterFailure large;
    fail(large, L"input too large");
    return refuse(large);
  }
  std::uint32_t count = static_cast<std::uint32_t>(part.size());
  if (!last) {
    const std::uint32_t whole = count / kBlockSize * kBlockSize;
    waiting_.assign(part, whole, std::string::npos);
    part.resize(whole);
    count = whole;
    if (count == 0) return true;
  } else {
    part.resize((count / kBlockSize + 1) * kBlockSize);  // room for the padding
    ended_ = true;
  }
  DWORD length = count;
  if (!CryptEncrypt(context_->crypto.key(), 0, last ? TRUE : FALSE, 0, reinterpret_cast<BYTE*>(&part[0]), &length,
                    static_cast<DWORD>(part.size()))) {
    note_crypto_failure(GetLastError());  // any bytes encrypt: the provider failed
    return refuse(call_failure(L"CryptEncrypt"));
  }
  part.resize(length);
  return true;
}

bool Decrypt::crypt(std::string& buffer, std::uint32_t /*capacity*/, std::uint32_t count,
                    std::uint32_t& result_length) {
  FilterFailure failure;
  return decrypt_in_place(&buffer[0], count, result_length, failure) || fail(failure);
}

bool decrypt_in_place(char* bytes, std::uint32_t count, std::uint32_t& result_length, FilterFailure& failure) {
  CryptoContext context;
  if (!prepare(context)) {
    failure = context.failure();
    return false;
  }
  // Ciphertext is a nonzero multiple of the block size; anything else is not ours.
  if (count == 0) return fail(failure, L"empty input");
  if (count % kBlockSize != 0) return fail(failure, L"length not a multiple of 16");
  const unsigned threads = decrypt_threads();
  if (count >= kParallelMinimum && threads > 1) {
    // `context` stays open meanwhile: under Wine the chunks' acquires are then cheap.
    const auto chunks = std::make_shared<ChunkDecryption>(bytes, count, threads);
    if (!SharedTasks::run(chunks, threads)) {
      result_length = 0;
      failure = chunks->failure();
      return false;
    }
    result_length = chunks->result_length();
    return true;
  }
  DWORD length = count;
  if (!CryptDecrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(bytes), &length)) {
    note_decrypt_failure(GetLastError());
    result_length = 0;
    failure = call_failure(L"CryptDecrypt");
    return false;
  }
  result_length = length;
  return true;
}

}  // namespace webmoat
