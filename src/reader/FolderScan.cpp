#include "reader/FolderScan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kernel/Logging.h"
#include "reader/FileDescriptor.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void walk(const std::filesystem::path& dir, const std::string& prefix,
          std::vector<ScanEntry>& out) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) {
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
      const std::filesystem::path child = dir / name;
      struct stat lst {};
      if (ent->d_type == DT_UNKNOWN && ::lstat(child.c_str(), &lst) == 0) {
        isLink = S_ISLNK(lst.st_mode);
      }
      struct stat st {};
      isDir = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    if (::stat(e.path.c_str(), &st) == 0) {
      e.mtime = mtimeSeconds(st);
    }
    out.push_back(std::move(e));
  }
  for (const Child& f : files) {
    ScanEntry e;
    e.path = dir / f.name;
    e.arcname = prefix + zip::toUtf8Name(f.name);
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.mtime = mtimeSeconds(st);
    } else {
      kernel::getLogger("reader")->warn("Cannot access file {}: {}", e.path.string(),
                                        std::strerror(errno));
    }
    out.push_back(std::move(e));
  }
  for (const Child& d : dirs) {
    if (!d.isLink) {
      walk(dir / d.name, prefix + zip::toUtf8Name(d.name) + "/", out);
    }
  }
}

}  // namespace

std::string archivePrefix(const std::filesystem::path& dirPath) {
  const std::string name = dirPath.filename().string();
  return name.empty() ? std::string() : zip::toUtf8Name(name) + "/";
}

std::vector<ScanEntry> scanFolder(const std::filesystem::path& dirPath) {
  std::vector<ScanEntry> entries;
  walk(dirPath, archivePrefix(dirPath), entries);
  return entries;
}

}  // namespace qbm::reader
