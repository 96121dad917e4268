#include "reader/FolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "kernel/Logging.h"
#include "reader/FileDescriptor.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isPermissionError(int err) { return err == EACCES || err == EPERM; }

[[noreturn]] void throwUnreadable(int err, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

// Strict scans open each regular file once, so a file that may not be read fails the scan.
void checkFileReadable(int dirFd, const char* name, const std::filesystem::path& path) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
  } else if (isPermissionError(errno)) {
    throwUnreadable(errno, path);
  }
}

// `dirFd` is the open directory `dir`; it stays owned by the caller.
void walk(int dirFd, const std::filesystem::path& dir, const std::string& prefix, ScanMode mode,
          std::vector<ScanEntry>& out) {
  // A second descriptor for the listing: closedir closes it, `dirFd` stays for openat.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DirHandle handle(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
  if (!handle) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  struct Child {
    std::string name;
    bool isDir;
    bool isLink;
  };
  std::vector<Child> dirs;
  std::vector<Child> files;
  while (dirent* ent = ::readdir(handle.get())) {
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    bool isDir = ent->d_type == DT_DIR;
    bool isLink = ent->d_type == DT_LNK;
    if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) {
      struct stat lst {};
      if (ent->d_type == DT_UNKNOWN && ::fstatat(dirFd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        isLink = S_ISLNK(lst.st_mode);
      }
      struct stat st {};
      isDir = ::fstatat(dirFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    (isDir ? dirs : files).push_back(Child{name, isDir, isLink});
  }
  handle.reset();

  for (const Child& d : dirs) {
    ScanEntry e;
    e.path = dir / d.name;
    e.arcname = prefix + zip::toUtf8Name(d.name) + "/";
    e.isDir = true;
    struct stat st {};
    if (::fstatat(dirFd, d.name.c_str(), &st, 0) == 0) {
      e.mtime = mtimeSeconds(st);
    }
    out.push_back(std::move(e));
  }
  for (const Child& f : files) {
    ScanEntry e;
    e.path = dir / f.name;
    e.arcname = prefix + zip::toUtf8Name(f.name);
    struct stat st {};
    if (::fstatat(dirFd, f.name.c_str(), &st, 0) == 0) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.mtime = mtimeSeconds(st);
      if (mode == ScanMode::Strict && S_ISREG(st.st_mode)) {
        checkFileReadable(dirFd, f.name.c_str(), e.path);
      }
    } else {
      if (mode == ScanMode::Strict && isPermissionError(errno)) throwUnreadable(errno, e.path);
      kernel::getLogger("reader")->warn("Cannot access file {}: {}", e.path.string(),
                                        std::strerror(errno));
    }
    out.push_back(std::move(e));
  }
  for (const Child& d : dirs) {
    if (d.isLink) {
      continue;
    }
    const std::filesystem::path child = dir / d.name;
    kernel::UniqueFd childFd(
        ::openat(dirFd, d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!childFd) {
      if (mode == ScanMode::Strict && isPermissionError(errno)) throwUnreadable(errno, child);
      kernel::getLogger("reader")->warn("Cannot open folder {}: {}", child.string(),
                                        std::strerror(errno));
      continue;
    }
    walk(childFd.get(), child, prefix + zip::toUtf8Name(d.name) + "/", mode, out);
  }
}

}  // namespace

std::string archivePrefix(const std::filesystem::path& dirPath) {
  const std::string name = dirPath.filename().string();
  return name.empty() ? std::string() : zip::toUtf8Name(name) + "/";
}

std::vector<ScanEntry> scanFolder(const std::filesystem::path& dirPath, ScanMode mode) {
  std::vector<ScanEntry> entries;
  kernel::UniqueFd root(openAnyLength(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (mode == ScanMode::Strict && isPermissionError(errno)) throwUnreadable(errno, dirPath);
    return entries;
  }
  walk(root.get(), dirPath, archivePrefix(dirPath), mode, entries);
  return entries;
}

}  // namespace qbm::reader
