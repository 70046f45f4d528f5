#include "kvr_core/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kvr_core::parallel {

namespace {

// Workers run hashing and parsing, which need little stack; a small one keeps the pool's
// address space small for a process under an address-space limit.
constexpr std::size_t WORKER_STACK = 2u << 20;

// The first failure of a run, kept as text: it must not allocate when memory is short,
// so the out-of-memory case is a constant.
class FirstFailure {
 public:
  void record(std::exception_ptr error) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    failed_ = true;
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    } catch (const std::exception& e) {
      try {
        text_ = e.what();
      } catch (...) {
        out_of_memory_ = true;
      }
    } catch (...) {
      try {
        text_ = "unexpected failure in a worker";
      } catch (...) {
        out_of_memory_ = true;
      }
    }
  }
  Result<void> outcome() const {
    if (!failed_) return {};
    if (out_of_memory_) return fail(KvrError::message(std::string(OUT_OF_MEMORY)));
    return fail(KvrError::message(text_));
  }

 private:
  mutable std::mutex mutex_;
  bool failed_ = false;
  bool out_of_memory_ = false;
  std::string text_;
};

// One run: the jobs are handed out by an atomic counter; after a failure the rest are
// skipped.
struct Run {
  detail::JobCall call = nullptr;
  void* job = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  FirstFailure failure;

  void work() noexcept {
    for (std::size_t k; !stop.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < count;) {
      try {
        call(job, k);
      } catch (...) {
        failure.record(std::current_exception());
        stop.store(true, std::memory_order_relaxed);
      }
    }
  }
};

class Pool {
 public:
  // False when the pool cannot take the run now (busy, or no threads to be had): the
  // caller then works alone.
  bool try_begin(Run& run) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_) return false;
    start_threads();
    if (threads_ == 0) return false;
    busy_ = true;
    run_ = &run;
    finished_ = 0;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    return true;
  }

  void end() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return finished_ == threads_; });
    run_ = nullptr;
    busy_ = false;
  }

 private:
  static void* thread_main(void* self) {
    static_cast<Pool*>(self)->loop();
    return nullptr;
  }

  // Called with the mutex held, once: a thread that cannot be had leaves the work to
  // the others.
  void start_threads() {
    if (started_) return;
    started_ = true;
    const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WORKERS);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    (void)pthread_attr_setstacksize(&attr, WORKER_STACK);
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (unsigned i = 1; i < wanted; ++i) {
      pthread_t id;
      if (pthread_create(&id, &attr, &Pool::thread_main, this) != 0) break;
      ++threads_;
    }
    pthread_attr_destroy(&attr);
  }

  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      Run* run;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        run = run_;
      }
      run->work();
      bool last;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = ++finished_ == threads_;
      }
      if (last) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool started_ = false;
  bool busy_ = false;
  unsigned threads_ = 0;
  unsigned finished_ = 0;
  std::uint64_t generation_ = 0;
  Run* run_ = nullptr;
};

// The process's pool lives until the process ends (its workers never exit, so it is
// never destroyed). A forked child has none of the parent's threads: it starts a pool of
// its own on first use, leaving the parent's copy untouched.
std::atomic<Pool*> g_pool{nullptr};

void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

Pool* pool() {
  static std::once_flag registered;
  std::call_once(registered, [] { (void)pthread_atfork(nullptr, nullptr, &forget_pool_in_child); });
  Pool* current = g_pool.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  Pool* fresh = new (std::nothrow) Pool;
  if (fresh == nullptr) return nullptr;
  if (!g_pool.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return current;
  }
  return fresh;
}

}  // namespace

bool is_out_of_memory(const KvrError& error) {
  return error.kind() == KvrError::Kind::Message && error.text() == OUT_OF_MEMORY;
}

Result<void> detail::run_jobs(std::size_t count, JobCall call, void* job) {
  Run run;
  run.call = call;
  run.job = job;
  run.count = count;
  Pool* shared = count > 1 ? pool() : nullptr;
  if (shared != nullptr && shared->try_begin(run)) {
    run.work();
    shared->end();
  } else {
    run.work();
  }
  return run.failure.outcome();
}

}  // namespace kvr_core::parallel
