// Hostile neighbours for the removal tests: a process that keeps exchanging two names
// (Swapper), a thread that moves a folder out of a tree the moment a removal starts inside
// it (Mover), and a listing of a folder with every file's bytes, to show an outside folder
// untouched.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"

namespace kvr_test {

// Every entry below dir, each file with its bytes.
inline std::set<std::string> contents_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(e.path().lexically_relative(dir).string() +
               (e.is_regular_file() ? "=" + read_bytes(e.path()) : ""));
  }
  return out;
}

// A forked process that exchanges `a` and `b` (two folders, or a folder and a link,
// whichever way round they stand) at irregular moments until destroyed: each exchange
// stands up to `hold_us`, the next comes within `gap_us`. An exchange while either is
// missing does nothing.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b, unsigned seed, unsigned hold_us = 300,
          unsigned gap_us = 2000)
      : pid_(::fork()) {
    if (pid_ != 0) return;
    const auto exchange = [&] {
      (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    };
    for (unsigned pause = seed;; pause = pause * 1103515245u + 12345u) {
      exchange();
      ::usleep((pause >> 16) % hold_us);
      exchange();
      ::usleep((pause >> 8) % gap_us);
    }
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// A thread that waits for the first deletion inside the folder `watched` and then renames
// the folder `name` of `from` to `into/name`. The watch is set up and `from` opened before
// the constructor returns, so the move happens whatever `from` is renamed to meanwhile and
// however fast the removal starts. moved() says whether it happened.
class Mover {
 public:
  // The folder moved is the one watched.
  Mover(const fs::path& from, const std::string& name, const fs::path& into)
      : Mover(from / name, from, name, into) {}
  Mover(const fs::path& watched, const fs::path& from, const std::string& name,
        const fs::path& into)
      : name_(name),
        from_(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        into_(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        watch_(::inotify_init1(IN_CLOEXEC)) {
    ready_ = from_ >= 0 && into_ >= 0 && watch_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0 &&
             ::inotify_add_watch(watch_, watched.c_str(), IN_DELETE) >= 0;
    if (!ready_) return;
    // The thread is waiting before the removal starts: only its wake-up races the walk.
    thread_ = std::thread([this] { wait_and_move(); });
    while (!waiting_.load()) std::this_thread::yield();
  }
  ~Mover() {
    if (thread_.joinable()) {
      [[maybe_unused]] const ssize_t woken = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {from_, into_, watch_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  bool ready() const { return ready_; }
  bool moved() const { return moved_.load(); }

 private:
  void wait_and_move() {
    pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    waiting_ = true;
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if ((fds[0].revents & POLLIN) == 0) return;
    if (::renameat(from_, name_.c_str(), into_, name_.c_str()) == 0) moved_ = true;
  }

  std::string name_;
  int from_;
  int into_;
  int watch_;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> moved_{false};
  std::thread thread_;
};

// The outside folder of the mover tests: notes and a photos folder beside it, none of
// which any removal may take.
inline void fill_my_documents(const fs::path& dir) {
  fs::create_directories(dir / "photos");
  for (int i = 0; i < 15; ++i) write_bytes(dir / ("note-" + std::to_string(i) + ".txt"), "mine");
  for (int i = 0; i < 4; ++i) write_bytes(dir / "photos" / ("p" + std::to_string(i)), "photo");
}

// The outside folder of a swapper test (made by fill_my_documents), wherever the
// exchanges left it: the last of `places`, or of the entries of `searched`, that holds its
// first note (a link to it does not count), else `home`. Returns its entries and puts it
// back at `home`, replacing whatever stands there.
inline std::set<std::string> take_back_outside(const fs::path& home, std::vector<fs::path> places,
                                               const std::vector<fs::path>& searched = {}) {
  std::error_code none;
  for (const fs::path& folder : searched) {
    for (auto it = fs::directory_iterator(folder, none); it != fs::directory_iterator();
         it.increment(none)) {
      places.push_back(it->path());
    }
  }
  fs::path at = home;
  for (const fs::path& place : places)
    if (!fs::is_symlink(place) && fs::exists(place / "note-0.txt")) at = place;
  std::set<std::string> found = contents_of(at);
  if (at != home) {
    fs::remove_all(home);
    fs::rename(at, home);
  }
  return found;
}

// `count` small files in dir (made with its parents): with some thousands, a removal is
// still inside the folder when a mover reacts to its first deletion, even on a busy
// machine.
inline void fill_many(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) write_bytes(dir / ("f" + std::to_string(i)), "x");
}

}  // namespace kvr_test
