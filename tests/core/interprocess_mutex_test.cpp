#include "core/interprocess_mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/holder_process.h"

namespace webmoat {
namespace {

// A name no other test run shares, in the logon session's namespace like the update lock.
std::wstring unique_name(const wchar_t* kind) {
  static LONG counter = 0;
  return std::wstring(L"Local\\WebmoatTest") + kind + L"-" + std::to_wstring(GetCurrentProcessId()) +
         L"-" + std::to_wstring(InterlockedIncrement(&counter));
}

// Runs `probe` on another thread (mutex ownership is per thread) and returns its answer.
template <typename Probe>
auto on_other_thread(Probe probe) {
  decltype(probe()) answer{};
  std::thread worker([&] { answer = probe(); });
  worker.join();
  return answer;
}

// True when another thread of this process finds `mutex` busy. Takes nothing.
bool busy_elsewhere(InterprocessMutex& mutex) {
  return on_other_thread([&] {
    return !mutex.acquire_if_free();
  });
}

// mutex_holder.exe (built beside this test) holding `mutex_name` in a process of its own.
class Holder : public test::HolderProcess {
 public:
  Holder(const std::wstring& mutex_name, const std::wstring& mode)
      : HolderProcess(L"mutex_holder.exe", [&](const std::wstring& ready, const std::wstring& go) {
          return mutex_name + L" " + ready + L" " + go + L" " + mode;
        }) {}
};

TEST(InterprocessMutex, EmptyNameDoesNotOpen) {
  InterprocessMutex mutex;
  EXPECT_EQ(mutex.open(), WEBMOAT_ERROR_GENERAL);
  EXPECT_FALSE(mutex.is_open());
  mutex.set_name(std::wstring());
  EXPECT_EQ(mutex.open(), WEBMOAT_ERROR_GENERAL);
  mutex.set_name(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(mutex.open(), WEBMOAT_ERROR_GENERAL);
  EXPECT_FALSE(mutex.is_open());

  // Without a handle nothing can be taken, and unlock does nothing.
  EXPECT_EQ(mutex.lock(), WEBMOAT_ERROR_GENERAL);
  EXPECT_FALSE(mutex.acquire_if_free());
  mutex.unlock();
}

TEST(InterprocessMutex, AcquireIfFreeAcrossThreads) {
  InterprocessMutex mutex;
  mutex.set_name(unique_name(L"Mutex").c_str());
  ASSERT_EQ(mutex.open(), WEBMOAT_OK);
  EXPECT_TRUE(mutex.is_open());

  LockRelease held = mutex.acquire_if_free();
  EXPECT_TRUE(held);  // free: now held by this thread
  EXPECT_TRUE(busy_elsewhere(mutex));
  held.release();
  EXPECT_FALSE(busy_elsewhere(mutex));

  EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
  EXPECT_TRUE(busy_elsewhere(mutex));
  mutex.unlock();
  EXPECT_FALSE(busy_elsewhere(mutex));
}

TEST(InterprocessMutex, RenamingKeepsTheOpenHandle) {
  const std::wstring first = unique_name(L"Mutex");
  InterprocessMutex mutex;
  mutex.set_name(first);
  ASSERT_EQ(mutex.open(), WEBMOAT_OK);
  mutex.set_name(unique_name(L"Mutex"));
  EXPECT_TRUE(mutex.is_open());
  LockRelease held = mutex.acquire_if_free();
  EXPECT_TRUE(held);

  // Still the first name's mutex: another object of that name finds it held.
  InterprocessMutex same;
  same.set_name(first);
  ASSERT_EQ(same.open(), WEBMOAT_OK);
  EXPECT_FALSE(on_other_thread([&] { return static_cast<bool>(same.acquire_if_free()); }));
}

TEST(InterprocessMutex, BusyWhileAnotherProcessHoldsIt) {
  const std::wstring name = unique_name(L"Mutex");
  InterprocessMutex mutex;
  mutex.set_name(name);
  ASSERT_EQ(mutex.open(), WEBMOAT_OK);

  Holder holder(name, L"release");
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.wait_ready()) << "holder exit code " << holder.wait_exit();
  EXPECT_FALSE(mutex.acquire_if_free());
  EXPECT_FALSE(mutex.acquire_if_free());  // a busy answer takes nothing

  holder.go();  // the holder unlocks and stays alive
  ASSERT_TRUE(holder.wait_ready());
  LockRelease held = mutex.acquire_if_free();
  EXPECT_TRUE(held);
  EXPECT_TRUE(busy_elsewhere(mutex));
  held.release();
  holder.go();
  EXPECT_EQ(holder.wait_exit(), 0u);
}

TEST(InterprocessMutex, AbandonedByAnEndedProcessCountsAsAcquired) {
  struct Row {
    const char* name;
    const wchar_t* mode;
    bool kill;
    bool wait_without_limit;
  };
  const Row rows[] = {
      {"holder exits, acquire_if_free", L"exit", false, false},
      {"holder terminated, acquire_if_free", L"hold", true, false},
      {"holder terminated, lock", L"hold", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring name = unique_name(L"Mutex");
    InterprocessMutex mutex;
    mutex.set_name(name);
    ASSERT_EQ(mutex.open(), WEBMOAT_OK);

    Holder holder(name, row.mode);
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.wait_ready()) << "holder exit code " << holder.wait_exit();
    EXPECT_FALSE(mutex.acquire_if_free());
    if (row.kill) {
      holder.kill();
    } else {
      holder.go();
    }
    EXPECT_NE(holder.wait_exit(), static_cast<DWORD>(STILL_ACTIVE));

    LockRelease held;
    if (row.wait_without_limit) {
      EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
      held = LockRelease(&mutex);
    } else {
      held = mutex.acquire_if_free();
      EXPECT_TRUE(held);
    }
    EXPECT_TRUE(busy_elsewhere(mutex));  // really owned by this thread now
    held.release();
    EXPECT_FALSE(busy_elsewhere(mutex));
  }
}

}  // namespace
}  // namespace webmoat
