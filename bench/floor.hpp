// Floors for operations bound by the file system: the same files and folders an
// operation publishes, written directly with the flushes durable publication needs
// (each file, each folder made, the folder that receives the published name). The plan
// is a parameter so that the floor follows the operation when its flushes change.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kvr_bench {

namespace fs = std::filesystem;

struct FloorFile {
  std::string path;  // relative to the published folder
  std::string bytes;
};

struct FsyncPlan {
  bool each_file = true;    // every file flushed before publication
  bool each_folder = true;  // every folder made (the staging folder included)
  bool parent = true;       // the folder that receives the published name
  int extra_files = 0;      // further small files installed beside it (temp, flush, rename)
};

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

inline void fsync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0 && ::fsync(fd) == 0 && ::close(fd) == 0, "floor fsync folder");
}

inline void write_floor_file(const fs::path& p, const std::string& bytes, bool flush) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0, "floor open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "floor write");
    done += static_cast<std::size_t>(n);
  }
  if (flush) check(::fsync(fd) == 0, "floor fsync");
  check(::close(fd) == 0, "floor close");
}

// Writes `files` into a hidden folder beside parent/name and renames it into place.
inline void write_tree_floor(const fs::path& parent, const std::string& name,
                             const std::vector<FloorFile>& files, const FsyncPlan& plan) {
  const fs::path stage = parent / ("." + name + ".stage");
  check(::mkdir(stage.c_str(), 0700) == 0, "floor mkdir");
  std::set<fs::path> folders{stage};
  for (const FloorFile& f : files) {
    const fs::path target = stage / f.path;
    for (fs::path dir = target.parent_path(); dir != stage && !folders.count(dir);
         dir = dir.parent_path()) {
      folders.insert(dir);
    }
  }
  for (const fs::path& dir : folders) {  // parents sort before their children
    if (dir != stage) check(::mkdir(dir.c_str(), 0700) == 0, "floor mkdir");
  }
  for (const FloorFile& f : files) write_floor_file(stage / f.path, f.bytes, plan.each_file);
  if (plan.each_folder) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fsync_path(*it);
  }
  check(::rename(stage.c_str(), (parent / name).c_str()) == 0, "floor rename");
  for (int k = 0; k < plan.extra_files; ++k) {
    const fs::path temp = parent / (".extra-" + std::to_string(k) + ".tmp");
    write_floor_file(temp, "{}\n", true);
    check(::rename(temp.c_str(), (parent / ("extra-" + std::to_string(k) + ".json")).c_str()) == 0,
          "floor rename");
  }
  if (plan.parent) fsync_path(parent);
}

}  // namespace kvr_bench
