#include "async/timer_queue.h"

#include <vector>

namespace tavo::async {

using Clock = std::chrono::steady_clock;

// Shared between the queue and its timers, so a timer handle that outlives
// the queue can still lock and see `closed`.
struct Timer::State {
  explicit State(Executor& e) : executor(e) {}

  // Arms `t` (already disarmed) to expire at now + d. Called with mu held.
  void arm(const std::shared_ptr<Timer>& t, Duration d) {
    // The sequence number keeps timers with equal deadlines apart in the map and orders them by
    // arming.
    t->key_ = Key(Clock::now() + d, nextSeq++);
    t->armed_ = true;
    // Compared before the insertion. A later deadline needs no wake-up, since the thread already
    // sleeps until an earlier one.
    bool earliest = timers.empty() || t->key_ < timers.begin()->first;
    timers.emplace(t->key_, t);
    if (earliest) cv.notify_one();
  }
  // Called with mu held.
  void disarm(Timer& t) {
    if (t.armed_) timers.erase(t.key_);
    t.armed_ = false;
  }

  Executor& executor;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::shared_ptr<Timer>> timers;
  uint64_t nextSeq = 0;
  bool closed = false;
};

bool Timer::Reset(Duration d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return false;
  bool active = armed_ || dispatched_;
  dispatched_ = false;  // a run handed over but not started is replaced
  state_->disarm(*this);
  state_->arm(shared_from_this(), d);
  return active;
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return false;
  bool active = armed_ || dispatched_;
  dispatched_ = false;
  state_->disarm(*this);
  return active;
}

void Timer::runIfCurrent(uint64_t dispatch) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // If run 1 is posted, Reset clears dispatched_; the next expiry sets it again and posts run 2.
    // Run 1 then finds dispatchSeq_ at 2 and returns, so the callback runs once.
    if (!dispatched_ || dispatchSeq_ != dispatch) return;
    dispatched_ = false;
  }
  // Called without the lock, because the callback may call Reset or Stop, which take it.
  fn_();
}

TimerQueue::TimerQueue(Executor& executor)
    : state_(std::make_shared<Timer::State>(executor)), thread_([this] {
        NameThisThread("tavo-timer");
        loop();
      }) {}

TimerQueue::~TimerQueue() { Shutdown(); }

std::shared_ptr<Timer> TimerQueue::AfterFunc(Duration d, std::function<void()> callback) {
  return AfterFunc(d, std::move(callback), state_->executor);
}

std::shared_ptr<Timer> TimerQueue::AfterFunc(Duration d, std::function<void()> callback,
                                             Executor& runOn) {
  std::shared_ptr<Timer> t(new Timer(state_, std::move(callback), &runOn));
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->closed) state_->arm(t, d);
  return t;
}

void TimerQueue::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [key, t] : state_->timers) t->armed_ = false;
    state_->timers.clear();  // breaks the timer <-> state reference cycles
  }
  state_->cv.notify_all();
  thread_.join();
}

std::size_t TimerQueue::ArmedCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

void TimerQueue::loop() {
  Timer::State& s = *state_;
  std::vector<std::pair<std::shared_ptr<Timer>, uint64_t>> due;
  std::unique_lock<std::mutex> lock(s.mu);
  while (!s.closed) {
    if (s.timers.empty()) {
      s.cv.wait(lock);
      continue;
    }
    auto deadline = s.timers.begin()->first.first;
    if (Clock::now() < deadline) {
      // May wake early for a nearer timer or a shutdown, or find its timer stopped; looping reads
      // the map afresh each time.
      s.cv.wait_until(lock, deadline);
      continue;
    }
    auto now = Clock::now();
    while (!s.timers.empty() && s.timers.begin()->first.first <= now) {
      std::shared_ptr<Timer> t = std::move(s.timers.begin()->second);
      s.timers.erase(s.timers.begin());
      t->armed_ = false;
      t->dispatched_ = true;
      uint64_t seq = ++t->dispatchSeq_;
      due.emplace_back(std::move(t), seq);
    }
    // Hand over outside our lock: the executor has its own.
    lock.unlock();
    for (auto& entry : due) {
      Executor& runOn = *entry.first->runOn_;
      runOn.Post([t = std::move(entry.first), seq = entry.second] { t->runIfCurrent(seq); });
    }
    due.clear();
    lock.lock();
  }
}

Executor& TimerQueue::executor() const { return state_->executor; }

}  // namespace tavo::async
