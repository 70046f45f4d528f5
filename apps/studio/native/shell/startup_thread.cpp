/*
 * Runs one job on a new pthread with a chosen stack size, names the thread, and joins it before
 * returning. Because of that join, the job and the ThreadJob passed by pointer can live on the
 * caller's stack.
 */
#include "startup_thread.hpp"

#include <pthread.h>

#include "kvr_core/error.hpp"

namespace kvr_studio::shell {
namespace {

struct ThreadJob {
  std::string name;
  const std::function<void()>* job;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // The kernel keeps at most 16 bytes of a thread name, terminator included, so the name is cut to
  // 15.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  (*job->job)();
  return nullptr;
}

}  // namespace

kvr_core::Result<void> run_on_thread(const std::string& name, std::size_t stack_bytes,
                                     const std::function<void()>& job) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return kvr_core::fail(kvr_core::KvrError::io(rc));
  // If the stack size is refused, the thread is not created, and the same error return below
  // reports rc.
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadJob thread_job{name, &job};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &thread_job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return kvr_core::fail(kvr_core::KvrError::io(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kvr_studio::shell
