#include "reader/FolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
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

// The running state of one walk. Paths are kept as the two relative forms of the directory
// being listed (as on disk, and as in the archive), so no full path is built per entry.
class Walker {
 public:
  Walker(const std::filesystem::path& root, std::string prefix, ScanMode mode,
         std::stop_token stop, FolderListing& out)
      : root_(root), prefix_(std::move(prefix)), mode_(mode), stop_(std::move(stop)), out_(out) {}

  // `dirFd` is the open directory at `rawDir` (relative, "" for the folder); the caller owns it.
  void walk(int dirFd, const std::string& rawDir, const std::string& arcDir) {
    if (stop_.stop_requested()) throw FolderScanStopped();
    // A second descriptor for the listing: closedir closes it, `dirFd` stays for openat.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle handle(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
    if (!handle) {
      if (listFd >= 0) ::close(listFd);
      return;
    }
    // The names of this directory, NUL-separated in one buffer: subdirectories, then files.
    std::string dirNames;
    std::string fileNames;
    std::vector<bool> dirIsLink;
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
      std::string& names = isDir ? dirNames : fileNames;
      names.append(name);
      names.push_back('\0');
      if (isDir) dirIsLink.push_back(isLink);
    }
    handle.reset();

    const std::string rawBase = rawDir.empty() ? std::string() : rawDir + "/";
    const std::string arcBase = prefix_ + arcDir;
    std::string raw;
    std::string arc;
    auto forEach = [](const std::string& names, auto&& body) {
      for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        const std::size_t length = std::strlen(name);
        body(name, std::string_view(name, length));
        at += length + 1;
      }
    };
    forEach(dirNames, [&](const char* name, std::string_view view) {
      raw.assign(rawBase).append(view);
      arc.assign(arcBase).append(zip::toUtf8Name(view)).push_back('/');
      struct stat st {};
      std::optional<double> mtime;
      if (::fstatat(dirFd, name, &st, 0) == 0) mtime = mtimeSeconds(st);
      out_.add(arc, raw, true, 0, mtime);
    });
    forEach(fileNames, [&](const char* name, std::string_view view) {
      raw.assign(rawBase).append(view);
      arc.assign(arcBase).append(zip::toUtf8Name(view));
      struct stat st {};
      if (::fstatat(dirFd, name, &st, 0) == 0) {
        if (mode_ == ScanMode::Strict && S_ISREG(st.st_mode)) {
          checkFileReadable(dirFd, name, root_ / raw);
        }
        out_.add(arc, raw, false, static_cast<std::uint64_t>(st.st_size), mtimeSeconds(st));
      } else {
        const int err = errno;
        if (mode_ == ScanMode::Strict && isPermissionError(err)) throwUnreadable(err, root_ / raw);
        kernel::getLogger("reader")->warn("Cannot access file {}: {}", (root_ / raw).string(),
                                          std::strerror(err));
        out_.add(arc, raw, false, 0, std::nullopt);
      }
    });
    std::size_t position = 0;
    forEach(dirNames, [&](const char* name, std::string_view view) {
      if (dirIsLink[position++]) {
        return;
      }
      const std::string childRaw = rawBase + std::string(view);
      kernel::UniqueFd childFd(
          ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!childFd) {
        const int err = errno;
        if (mode_ == ScanMode::Strict && isPermissionError(err)) {
          throwUnreadable(err, root_ / childRaw);
        }
        kernel::getLogger("reader")->warn("Cannot open folder {}: {}",
                                          (root_ / childRaw).string(), std::strerror(err));
        return;
      }
      walk(childFd.get(), childRaw, arcDir + zip::toUtf8Name(view) + "/");
    });
  }

 private:
  const std::filesystem::path& root_;
  std::string prefix_;
  ScanMode mode_;
  std::stop_token stop_;
  FolderListing& out_;
};

}  // namespace

FolderListing::FolderListing(std::filesystem::path root, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {}

std::string_view FolderListing::archiveName(std::size_t i) const {
  const Item& item = items_[i];
  return {arena_.data() + item.nameOffset, item.nameLength};
}

std::string_view FolderListing::relativePath(std::size_t i) const {
  const Item& item = items_[i];
  if (item.rawLength > 0) {
    return {arena_.data() + item.nameOffset + item.nameLength, item.rawLength};
  }
  std::string_view name = archiveName(i).substr(prefix_.size());
  if (item.isDir) name.remove_suffix(1);
  return name;
}

std::optional<double> FolderListing::mtime(std::size_t i) const {
  const Item& item = items_[i];
  return item.hasMtime ? std::optional<double>(item.mtime) : std::nullopt;
}

ScanEntry FolderListing::entry(std::size_t i) const {
  const Item& item = items_[i];
  return ScanEntry{diskPath(i), std::string(archiveName(i)), item.isDir, item.size, mtime(i)};
}

void FolderListing::add(std::string_view archiveName, std::string_view rawRelative, bool isDir,
                        std::uint64_t size, std::optional<double> mtime) {
  constexpr auto LIMIT = std::numeric_limits<std::uint32_t>::max();
  if (archiveName.size() > LIMIT || rawRelative.size() > LIMIT) {
    throw std::length_error("Path too long for an archive: " + std::string(rawRelative));
  }
  std::string_view derived = archiveName.substr(prefix_.size());
  if (isDir) derived.remove_suffix(1);
  Item item;
  item.size = size;
  item.mtime = mtime.value_or(0);
  item.hasMtime = mtime.has_value();
  item.isDir = isDir;
  item.nameOffset = arena_.size();
  item.nameLength = static_cast<std::uint32_t>(archiveName.size());
  arena_.insert(arena_.end(), archiveName.begin(), archiveName.end());
  if (derived != rawRelative) {
    // The archive name was re-encoded: the disk name is kept as well.
    item.rawLength = static_cast<std::uint32_t>(rawRelative.size());
    arena_.insert(arena_.end(), rawRelative.begin(), rawRelative.end());
  }
  items_.push_back(item);
}

std::string archivePrefix(const std::filesystem::path& dirPath) {
  const std::string name = dirPath.filename().string();
  return name.empty() ? std::string() : zip::toUtf8Name(name) + "/";
}

FolderListing listFolder(const std::filesystem::path& dirPath, ScanMode mode,
                         std::stop_token stop) {
  FolderListing listing(dirPath, archivePrefix(dirPath));
  kernel::UniqueFd root(openAnyLength(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (mode == ScanMode::Strict && isPermissionError(errno)) throwUnreadable(errno, dirPath);
    return listing;
  }
  Walker(listing.root(), archivePrefix(dirPath), mode, std::move(stop), listing)
      .walk(root.get(), std::string(), std::string());
  return listing;
}

std::vector<ScanEntry> scanFolder(const std::filesystem::path& dirPath, ScanMode mode) {
  const FolderListing listing = listFolder(dirPath, mode);
  std::vector<ScanEntry> entries;
  entries.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    entries.push_back(listing.entry(i));
  }
  return entries;
}

}  // namespace qbm::reader
