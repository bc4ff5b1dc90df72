// The thread helper hands work to waiting threads before starting new ones;
// what a caller relies on is that every body runs exactly once, that join
// waits for it, and that its captures are gone by then.
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(Thread, JoinWaitsForTheBodyAndItsCaptures) {
  for (int round = 0; round < 50; ++round) {  // later rounds run on threads that waited for work
    auto capture = std::make_shared<int>(round);
    std::weak_ptr<int> watch = capture;
    std::atomic<bool> ran{false};
    platform::Thread thread;
    ASSERT_TRUE(thread
                    .start([&ran, capture = std::move(capture)] {
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                      ran = true;
                    })
                    .ok());
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(watch.expired()) << "the body's captures outlived join()";
  }
}

TEST(Thread, EveryDetachedBodyRunsOnce) {
  constexpr int kBodies = 200;
  std::atomic<int> runs{0};
  for (int i = 0; i < kBodies; ++i) {
    // Move-only captures, as a connection's socket is.
    auto token = std::make_unique<int>(i);
    ASSERT_TRUE(platform::startDetachedThread([&runs, token = std::move(token)] {
                  runs += *token >= 0 ? 1 : 0;
                }).ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs < kBodies && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(runs, kBodies);
}

TEST(Thread, ManyAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::unique_ptr<platform::Thread>> threads;
  for (int i = 0; i < 32; ++i) {
    threads.push_back(std::make_unique<platform::Thread>());
    ASSERT_TRUE(threads.back()
                    ->start([&] {
                      const int now = ++inside;
                      int seen = most;
                      while (now > seen && !most.compare_exchange_weak(seen, now)) {
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      --inside;
                    })
                    .ok());
  }
  threads.clear();  // joins them all
  EXPECT_EQ(inside, 0);
  EXPECT_GT(most, 1) << "the bodies did not run side by side";
}

}  // namespace
