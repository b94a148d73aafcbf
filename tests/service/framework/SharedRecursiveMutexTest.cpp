#include "framework/SharedRecursiveMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(SharedRecursiveMutexTest, ReadersShareAndAWriterWaitsForThemAll) {
  TVaskSharedRecursiveMutex mutex;
  std::shared_lock first(mutex);
  std::atomic<bool> secondRead{false}, written{false};
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    secondRead = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return secondRead.load(); }, 5s));
  reader.join();
  std::thread writer([&] {
    std::lock_guard lock(mutex);
    written = true;
  });
  EXPECT_FALSE(testsupport::WaitFor([&] { return written.load(); }, 100ms));
  first.unlock();
  writer.join();
  EXPECT_TRUE(written);
}

// A reader that takes the lock again while a writer waits would wait for the writer, which waits for it.
TEST(SharedRecursiveMutexTest, ANestedReadIsGrantedWhileAWriterWaits) {
  TVaskSharedRecursiveMutex mutex;
  std::shared_lock outer(mutex);
  std::atomic<bool> writerStarted{false}, written{false}, newReaderIn{false};
  std::thread writer([&] {
    writerStarted = true;
    std::lock_guard lock(mutex);
    written = true;
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return writerStarted.load(); }));
  std::this_thread::sleep_for(50ms);  // let the writer queue up
  // A new reader waits behind the writer, so that a stream of readers cannot starve it...
  std::thread newReader([&] {
    std::shared_lock lock(mutex);
    newReaderIn = true;
  });
  EXPECT_FALSE(testsupport::WaitFor([&] { return newReaderIn.load(); }, 100ms));
  {
    // ...but this thread's own nested read goes ahead.
    std::shared_lock inner(mutex);
  }
  EXPECT_FALSE(written);
  outer.unlock();
  writer.join();
  newReader.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(newReaderIn);
}

TEST(SharedRecursiveMutexTest, TheWriterMayTakeItAgainInEitherWay) {
  TVaskSharedRecursiveMutex mutex;
  std::atomic<bool> read{false};
  std::thread reader;
  {
    std::lock_guard outer(mutex);
    std::lock_guard again(mutex);
    std::shared_lock shared(mutex);
    reader = std::thread([&] {
      std::shared_lock lock(mutex);
      read = true;
    });
    EXPECT_FALSE(testsupport::WaitFor([&] { return read.load(); }, 100ms));
    shared.unlock();
    EXPECT_FALSE(testsupport::WaitFor([&] { return read.load(); }, 50ms));  // released only with the last hold
  }
  reader.join();
  EXPECT_TRUE(read);
}

TEST(SharedRecursiveMutexTest, AReaderCannotBecomeTheWriter) {
  TVaskSharedRecursiveMutex mutex;
  std::shared_lock read(mutex);
  EXPECT_THROW(mutex.lock(), std::logic_error);
  read.unlock();
  std::lock_guard write(mutex);  // and the failed request left nothing behind
}

}  // namespace
