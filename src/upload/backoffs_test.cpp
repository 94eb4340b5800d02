#include "upload/backoffs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/executor.h"

namespace tavo::upload {
namespace {

using namespace std::chrono_literals;

// What the waiters were told, in order: "<name> due" or "<name> cancelled".
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // The lines once there are `n`, or what there is after 10 s.
  std::vector<std::string> await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class Waiter : public BackoffWaiter {
 public:
  Waiter(std::string name, std::stop_token token, Journal& journal, Backoffs* leaveOn = nullptr)
      : name_(std::move(name)), token_(std::move(token)), journal_(journal), leaveOn_(leaveOn) {}
  std::stop_token waitToken() const override { return token_; }
  void waitDue() override {
    if (leaveOn_) leaveOn_->left();
    journal_.add(name_ + " due");
  }
  void waitCancelled() override { journal_.add(name_ + " cancelled"); }

 private:
  const std::string name_;
  const std::stop_token token_;
  Journal& journal_;
  Backoffs* const leaveOn_;
};

class BackoffsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waiter> waiter(const std::string& name, std::stop_token token = {}) {
    return std::make_shared<Waiter>(name, std::move(token), journal_, backoffs_.get());
  }

  Journal journal_;
  async::Executor ex_{2};
  async::TimerQueue timers_{ex_};
  std::shared_ptr<Backoffs> backoffs_ = std::make_shared<Backoffs>(timers_);
};

// One timer serves every lane: waits come due by their times, across lanes
// and in the order they began within one.
TEST_F(BackoffsTest, WaitsComeDueInTheOrderOfTheirTimes) {
  auto late = waiter("late");
  auto first = waiter("first");
  auto second = waiter("second");
  auto middle = waiter("middle");
  backoffs_->add(late, 2, 400ms);
  backoffs_->add(first, 0, 100ms);
  backoffs_->add(second, 0, 100ms);
  backoffs_->add(middle, 1, 250ms);
  EXPECT_EQ(journal_.await(4),
            (std::vector<std::string>{"first due", "second due", "middle due", "late due"}));
}

// A token ends its waits at once, in their delay or queued past it, and
// no other; a waiter that is gone by its time is skipped.
TEST_F(BackoffsTest, ATokenEndsItsWaitsAtOnceAndNoOther) {
  std::stop_source stopped, kept;
  auto inDelay = waiter("in-delay", stopped.get_token());
  auto queued = waiter("queued", stopped.get_token());
  auto other = waiter("other", kept.get_token());
  auto gone = waiter("gone");
  backoffs_->add(inDelay, 3, 60s);
  backoffs_->add(other, 0, 300ms);
  backoffs_->add(gone, 0, 50ms);
  backoffs_->queue(queued);
  gone.reset();

  const auto t0 = std::chrono::steady_clock::now();
  stopped.request_stop();
  std::vector<std::string> told = journal_.await(2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"in-delay cancelled", "queued cancelled"}));

  // The other token's wait still comes due; the gone waiter is never told.
  EXPECT_EQ(journal_.await(3).back(), "other due");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journal_.await(3).size(), 3u);
}

// A token that has fired before its first wait ends that wait at once.
TEST_F(BackoffsTest, ATokenFiredBeforeTheWaitEndsIt) {
  std::stop_source stopped;
  stopped.request_stop();
  backoffs_->add(waiter("late-comer", stopped.get_token()), 0, 60s);
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"late-comer cancelled"});
}

}  // namespace
}  // namespace tavo::upload
