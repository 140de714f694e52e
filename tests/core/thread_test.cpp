#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/handle.h"

namespace webmoat {
namespace {

constexpr DWORD kTimeoutMs = 10000;

// Returns a fixed value after waiting for `go` (when given); counts its runs and
// reports its own destruction.
class ProbeThread : public Thread {
 public:
  ProbeThread(std::int32_t result, HANDLE go, bool* destroyed = nullptr)
      : result_(result), go_(go), destroyed_(destroyed) {}
  ~ProbeThread() override {
    if (destroyed_) *destroyed_ = true;
  }
  int runs() const { return runs_; }

 protected:
  std::int32_t run() override {
    ++runs_;
    if (go_) WaitForSingleObject(go_, INFINITE);
    return result_;
  }

 private:
  std::int32_t result_;
  HANDLE go_;
  bool* destroyed_;
  std::atomic<int> runs_{0};
};

class ThrowingThread : public Thread {
 protected:
  std::int32_t run() override { throw std::runtime_error("run failed"); }
};

UniqueHandle manual_event() { return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// A handle of our own, still valid after the thread object closed its handle.
UniqueHandle duplicate(HANDLE thread) {
  UniqueHandle copy;
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), copy.put(), 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  return copy;
}

DWORD exit_code_of(HANDLE thread) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(Thread, ExitCodeIsTheResultOfRun) {
  for (std::int32_t result : {7, 0, -5}) {
    SCOPED_TRACE(result);
    ProbeThread thread(result, nullptr);
    EXPECT_FALSE(thread.has_thread());
    ASSERT_EQ(thread.start(), WEBMOAT_OK);
    ASSERT_TRUE(thread.wait(kTimeoutMs));
    EXPECT_EQ(thread.exit_code(), result);
    EXPECT_EQ(exit_code_of(thread.handle()), static_cast<DWORD>(result));
  }
}

TEST(Thread, SecondStartStartsNothing) {
  UniqueHandle go = manual_event();
  ProbeThread thread(7, go.get());
  ASSERT_EQ(thread.start(), WEBMOAT_OK);
  const HANDLE first = thread.handle();
  EXPECT_EQ(thread.start(), WEBMOAT_ERROR_GENERAL);
  EXPECT_EQ(thread.handle(), first);

  EXPECT_FALSE(thread.wait(0));  // still running
  EXPECT_EQ(thread.exit_code(), static_cast<std::int32_t>(STILL_ACTIVE));
  SetEvent(go.get());
  ASSERT_TRUE(thread.wait(kTimeoutMs));
  EXPECT_EQ(thread.exit_code(), 7);
  EXPECT_EQ(thread.runs(), 1);
  EXPECT_EQ(thread.start(), WEBMOAT_ERROR_GENERAL);  // an ended thread is not restarted
  EXPECT_EQ(thread.runs(), 1);
}

TEST(Thread, WithoutThread) {
  ProbeThread thread(7, nullptr);
  EXPECT_FALSE(thread.has_thread());
  EXPECT_EQ(thread.handle(), nullptr);
  EXPECT_FALSE(thread.wait(0));
  EXPECT_EQ(thread.exit_code(), WEBMOAT_ERROR_GENERAL);
}

TEST(Thread, ReleasingARunningThreadStopsItWithExitCode1) {
  UniqueHandle never = manual_event();
  bool destroyed = false;
  auto* probe = new ProbeThread(7, never.get(), &destroyed);
  Thread* thread = probe;
  ASSERT_EQ(thread->start(), WEBMOAT_OK);
  UniqueHandle watch = duplicate(thread->handle());
  ASSERT_TRUE(watch);
  for (DWORD waited = 0; probe->runs() == 0 && waited < kTimeoutMs; waited += 10) Sleep(10);
  ASSERT_EQ(probe->runs(), 1);  // inside run(), blocked
  EXPECT_EQ(WaitForSingleObject(watch.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  delete thread;
  EXPECT_TRUE(destroyed);
  ASSERT_EQ(WaitForSingleObject(watch.get(), kTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code_of(watch.get()), static_cast<DWORD>(WEBMOAT_ERROR_GENERAL));
}

TEST(Thread, ReleasingAnEndedThreadKeepsItsExitCode) {
  bool destroyed = false;
  Thread* thread = new ProbeThread(7, nullptr, &destroyed);
  ASSERT_EQ(thread->start(), WEBMOAT_OK);
  ASSERT_TRUE(thread->wait(kTimeoutMs));
  UniqueHandle watch = duplicate(thread->handle());
  ASSERT_TRUE(watch);

  delete thread;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(exit_code_of(watch.get()), 7u);
}

TEST(Thread, EntryWithoutObjectOrWithAFailingRun) {
  EXPECT_EQ(Thread::thread_entry(nullptr), static_cast<DWORD>(WEBMOAT_ERROR_GENERAL));

  UniqueHandle bare(CreateThread(nullptr, 0, &Thread::thread_entry, nullptr, 0, nullptr));
  ASSERT_TRUE(bare);
  ASSERT_EQ(WaitForSingleObject(bare.get(), kTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code_of(bare.get()), static_cast<DWORD>(WEBMOAT_ERROR_GENERAL));

  ThrowingThread throwing;
  ASSERT_EQ(throwing.start(), WEBMOAT_OK);
  ASSERT_TRUE(throwing.wait(kTimeoutMs));
  EXPECT_EQ(throwing.exit_code(), WEBMOAT_ERROR_GENERAL);
}

}  // namespace
}  // namespace webmoat
