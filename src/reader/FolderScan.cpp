#include "reader/FolderScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kernel/Logging.h"
#include "reader/FileDescriptor.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

constexpr std::size_t MAX_WALK_THREADS = 8;
// One getdents64 call lists a directory of about a thousand entries.
constexpr std::size_t DIRENT_BUFFER_BYTES = 64 * 1024;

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

// One directory's share of the walk: the records of its entries (subdirectories, then files);
// the records of its subdirectories' subtrees follow, in `children` order.
struct DirectoryNode {
  FolderListing::Part records;
  std::vector<DirectoryNode*> children;  // the subdirectories descended into, in walk order
  std::exception_ptr error;              // what ends the walk here (its open, one of its files)
};

// A listed directory, kept open until each of its subdirectories has been opened relative to it.
struct OpenDirectory {
  kernel::UniqueFd fd;
  std::string rawDir;  // relative path as on disk, "" for the folder
  std::string arcDir;  // relative archive path: "" or ending with "/"
  // Child indices from the folder down: walk order is their lexicographic order.
  std::vector<std::uint32_t> position;
};

// A directory waiting to be listed; small, since a folder may hold a million of them.
struct PendingDirectory {
  DirectoryNode* node = nullptr;
  std::shared_ptr<const OpenDirectory> parent;  // null for the folder itself
  kernel::UniqueFd opened;                      // the folder itself, opened by the caller
  std::string name;                             // in the parent
  std::uint32_t index = 0;                      // among the parent's subdirectories

  std::vector<std::uint32_t> position() const {
    if (!parent) return {};
    std::vector<std::uint32_t> at = parent->position;
    at.push_back(index);
    return at;
  }
  std::string rawDir() const {
    if (!parent) return {};
    return parent->rawDir.empty() ? name : parent->rawDir + "/" + name;
  }
  std::string arcDir() const {
    if (!parent) return {};
    std::string at = parent->arcDir;
    zip::appendUtf8Name(at, name);
    at.push_back('/');
    return at;
  }
};

// What one thread reuses from directory to directory, so an entry costs no allocation.
struct Scratch {
  std::unique_ptr<std::uint64_t[]> dirents =
      std::make_unique_for_overwrite<std::uint64_t[]>(DIRENT_BUFFER_BYTES / sizeof(std::uint64_t));
  std::string dirNames;  // NUL-separated
  std::string fileNames;
  std::vector<bool> dirIsLink;
  std::vector<unsigned char> fileTypes;
  std::string raw;
  std::string arc;
  std::vector<PendingDirectory> found;
};

// The walk: each directory is listed by whichever thread takes it, into its own node, and the
// nodes are joined in walk order at the end. Directories wait on a stack, so each thread goes
// depth first (the descriptors held stay about one per level and thread).
class Walk {
 public:
  Walk(const FolderListing& listing, ScanMode mode, std::stop_token stop, std::size_t threads)
      : listing_(listing),
        mode_(mode),
        stop_(std::move(stop)),
        threads_(threads),
        nodes_(threads) {}

  void run(kernel::UniqueFd folder) {
    PendingDirectory top;
    top.node = &root_;
    top.opened = std::move(folder);
    Scratch scratch;
    visit(top, {}, scratch, nodes_[0]);
    top = {};
    push(scratch.found);
    std::vector<std::jthread> helpers;
    if (!stack_.empty()) {
      for (std::size_t i = 1; i < threads_; ++i) {
        try {
          helpers.emplace_back([this, i] {
            Scratch own;
            work(own, nodes_[i]);
          });
        } catch (const std::system_error&) {
          break;  // no more threads to be had: the others do the work
        }
      }
    }
    work(scratch, nodes_[0]);
  }

  // Moves the records into `out` in walk order; throws the error met first in that order.
  void joinInto(FolderListing& out) {
    std::size_t items = 0;
    std::size_t arena = 0;
    forEachInOrder([&](DirectoryNode& node) {
      if (node.error) std::rethrow_exception(node.error);
      items += node.records.items.size();
      arena += node.records.arena.size();
    });
    out.reserve(items, arena);
    forEachInOrder([&](DirectoryNode& node) {
      out.append(node.records);
      node.records = {};
    });
  }

 private:
  template <typename Body>
  void forEachInOrder(Body&& body) {
    std::vector<DirectoryNode*> stack{&root_};
    while (!stack.empty()) {
      DirectoryNode* node = stack.back();
      stack.pop_back();
      body(*node);
      stack.insert(stack.end(), node->children.rbegin(), node->children.rend());
    }
  }

  void push(std::vector<PendingDirectory>& found) {
    // Reversed, so the first subdirectory is taken first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack_.push_back(std::move(*it));
    found.clear();
  }

  void work(Scratch& scratch, std::deque<DirectoryNode>& nodes) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
      if (stack_.empty()) return;
      PendingDirectory dir = std::move(stack_.back());
      stack_.pop_back();
      std::vector<std::uint32_t> position = dir.position();
      // Past an error in walk order: a walk on one thread would never get there.
      if (!hasError_ || position < firstError_) {
        ++busy_;
        lock.unlock();
        visit(dir, position, scratch, nodes);
        lock.lock();
        --busy_;
        if (dir.node->error && (!hasError_ || position < firstError_)) {
          hasError_ = true;
          firstError_ = std::move(position);
        }
        push(scratch.found);
      }
      if (!stack_.empty() || busy_ == 0) wake_.notify_all();
    }
  }

  // Lists one directory into its node; every error is kept there, for joinInto.
  void visit(PendingDirectory& dir, const std::vector<std::uint32_t>& position, Scratch& scratch,
             std::deque<DirectoryNode>& nodes) {
    try {
      if (stop_.stop_requested()) throw FolderScanStopped();
      auto self = std::make_shared<OpenDirectory>();
      self->fd = dir.parent
                     ? kernel::UniqueFd(::openat(dir.parent->fd.get(), dir.name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                     : std::move(dir.opened);
      const int err = errno;
      self->rawDir = dir.rawDir();
      self->arcDir = dir.arcDir();
      self->position = position;
      dir.parent.reset();
      if (!self->fd) {
        if (mode_ == ScanMode::Strict && isPermissionError(err)) {
          throwUnreadable(err, listing_.root() / self->rawDir);
        }
        kernel::getLogger("reader")->warn("Cannot open folder {}: {}",
                                          (listing_.root() / self->rawDir).string(),
                                          std::strerror(err));
        return;
      }
      readNames(self->fd.get(), scratch);
      addRecords(*self, *dir.node, scratch);
      addChildren(self, *dir.node, scratch, nodes);
    } catch (...) {
      dir.node->error = std::current_exception();
      scratch.found.clear();
    }
  }

  // The directory's names into scratch: subdirectories (links to them too), then the rest.
  void readNames(int dirFd, Scratch& scratch) {
    scratch.dirNames.clear();
    scratch.fileNames.clear();
    scratch.dirIsLink.clear();
    scratch.fileTypes.clear();
    char* buffer = reinterpret_cast<char*>(scratch.dirents.get());
    for (;;) {
      // A failed read ends the listing, as the end of the directory does.
      const ssize_t length = ::getdents64(dirFd, buffer, DIRENT_BUFFER_BYTES);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* ent = reinterpret_cast<const dirent64*>(buffer + at);
        at += ent->d_reclen;
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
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
        std::string& names = isDir ? scratch.dirNames : scratch.fileNames;
        names.append(name);
        names.push_back('\0');
        if (isDir) {
          scratch.dirIsLink.push_back(isLink);
        } else {
          scratch.fileTypes.push_back(ent->d_type);
        }
      }
    }
  }

  template <typename Body>
  static void forEachName(const std::string& names, Body&& body) {
    std::size_t position = 0;
    for (std::size_t at = 0; at < names.size(); ++position) {
      const char* name = names.c_str() + at;
      const std::size_t length = std::strlen(name);
      body(position, name, std::string_view(name, length));
      at += length + 1;
    }
  }

  void addRecords(const OpenDirectory& dir, DirectoryNode& node, Scratch& scratch) {
    const int dirFd = dir.fd.get();
    FolderListing::Part& records = node.records;
    const std::string rawBase = dir.rawDir.empty() ? std::string() : dir.rawDir + "/";
    const std::string arcBase = listing_.prefix() + dir.arcDir;
    // Room for every record at once (names re-encoded as UTF-8 may take a little more).
    const std::size_t count = scratch.dirIsLink.size() + scratch.fileTypes.size();
    records.items.reserve(count);
    records.arena.reserve(scratch.dirNames.size() + scratch.fileNames.size() +
                          count * arcBase.size() + scratch.dirIsLink.size());
    std::string& raw = scratch.raw;
    std::string& arc = scratch.arc;
    forEachName(scratch.dirNames, [&](std::size_t, const char* name, std::string_view view) {
      raw.assign(rawBase).append(view);
      arc.assign(arcBase);
      zip::appendUtf8Name(arc, view);
      arc.push_back('/');
      struct stat st {};
      std::optional<double> mtime;
      if (::fstatat(dirFd, name, &st, 0) == 0) mtime = mtimeSeconds(st);
      listing_.addTo(records, arc, raw, true, 0, mtime);
    });
    forEachName(scratch.fileNames, [&](std::size_t i, const char* name, std::string_view view) {
      raw.assign(rawBase).append(view);
      arc.assign(arcBase);
      zip::appendUtf8Name(arc, view);
      struct stat st {};
      if (statFile(dirFd, name, scratch.fileTypes[i], raw, st)) {
        listing_.addTo(records, arc, raw, false, static_cast<std::uint64_t>(st.st_size),
                       mtimeSeconds(st));
      } else {
        const int err = errno;
        if (mode_ == ScanMode::Strict && isPermissionError(err)) {
          throwUnreadable(err, listing_.root() / raw);
        }
        kernel::getLogger("reader")->warn("Cannot access file {}: {}",
                                          (listing_.root() / raw).string(), std::strerror(err));
        listing_.addTo(records, arc, raw, false, 0, std::nullopt);
      }
    });
  }

  // The status of a file (following a link); false with errno set when it cannot be read. A
  // strict walk also proves a regular file readable by opening it: one listed as a regular file
  // is opened first and its status read from the descriptor, which saves a second look-up of
  // the name; whatever else the open meets (the entry changed since it was listed) takes the
  // general path.
  bool statFile(int dirFd, const char* name, unsigned char type, const std::string& raw,
                struct stat& st) const {
    if (mode_ == ScanMode::Strict && type == DT_REG) {
      const int fd =
          ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
      if (fd >= 0) {
        const bool ok = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (ok && S_ISREG(st.st_mode)) return true;
      } else if (isPermissionError(errno)) {
        throwUnreadable(errno, listing_.root() / raw);
      }
    }
    if (::fstatat(dirFd, name, &st, 0) != 0) return false;
    if (mode_ == ScanMode::Strict && S_ISREG(st.st_mode)) {
      checkFileReadable(dirFd, name, listing_.root() / raw);
    }
    return true;
  }

  void addChildren(const std::shared_ptr<const OpenDirectory>& self, DirectoryNode& node,
                   Scratch& scratch, std::deque<DirectoryNode>& nodes) {
    forEachName(scratch.dirNames, [&](std::size_t i, const char*, std::string_view view) {
      if (scratch.dirIsLink[i]) return;
      DirectoryNode& child = nodes.emplace_back();
      node.children.push_back(&child);
      PendingDirectory pending;
      pending.node = &child;
      pending.parent = self;
      pending.name.assign(view);
      pending.index = static_cast<std::uint32_t>(node.children.size() - 1);
      scratch.found.push_back(std::move(pending));
    });
  }

  const FolderListing& listing_;
  ScanMode mode_;
  std::stop_token stop_;
  std::size_t threads_;
  DirectoryNode root_;
  std::vector<std::deque<DirectoryNode>> nodes_;  // one per thread: no lock to make a node

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PendingDirectory> stack_;    // guarded by mutex_
  std::size_t busy_ = 0;                   // threads listing a directory; guarded by mutex_
  bool hasError_ = false;                  // guarded by mutex_
  std::vector<std::uint32_t> firstError_;  // position of the first error so far; mutex_
};

std::size_t walkThreads(std::size_t requested) {
  if (requested > 0) return requested;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_WALK_THREADS);
}

}  // namespace

FolderListing::FolderListing(std::filesystem::path root, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {}

std::string_view FolderListing::archiveName(std::size_t i) const {
  const Item& item = records_.items[i];
  return {records_.arena.data() + item.nameOffset, item.nameLength};
}

std::string_view FolderListing::relativePath(std::size_t i) const {
  const Item& item = records_.items[i];
  if (item.rawLength > 0) {
    return {records_.arena.data() + item.nameOffset + item.nameLength, item.rawLength};
  }
  std::string_view name = archiveName(i).substr(prefix_.size());
  if (item.isDir) name.remove_suffix(1);
  return name;
}

std::optional<double> FolderListing::mtime(std::size_t i) const {
  const Item& item = records_.items[i];
  return item.hasMtime ? std::optional<double>(item.mtime) : std::nullopt;
}

ScanEntry FolderListing::entry(std::size_t i) const {
  const Item& item = records_.items[i];
  return ScanEntry{diskPath(i), std::string(archiveName(i)), item.isDir, item.size, mtime(i)};
}

void FolderListing::add(std::string_view archiveName, std::string_view rawRelative, bool isDir,
                        std::uint64_t size, std::optional<double> mtime) {
  addTo(records_, archiveName, rawRelative, isDir, size, mtime);
}

void FolderListing::addTo(Part& part, std::string_view archiveName, std::string_view rawRelative,
                          bool isDir, std::uint64_t size, std::optional<double> mtime) const {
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
  item.nameOffset = part.arena.size();
  item.nameLength = static_cast<std::uint32_t>(archiveName.size());
  part.arena.insert(part.arena.end(), archiveName.begin(), archiveName.end());
  if (derived != rawRelative) {
    // The archive name was re-encoded: the disk name is kept as well.
    item.rawLength = static_cast<std::uint32_t>(rawRelative.size());
    part.arena.insert(part.arena.end(), rawRelative.begin(), rawRelative.end());
  }
  part.items.push_back(item);
}

void FolderListing::reserve(std::size_t items, std::size_t arenaBytes) {
  records_.items.reserve(items);
  records_.arena.reserve(arenaBytes);
}

void FolderListing::append(const Part& part) {
  const std::uint64_t base = records_.arena.size();
  records_.arena.insert(records_.arena.end(), part.arena.begin(), part.arena.end());
  for (Item item : part.items) {
    item.nameOffset += base;
    records_.items.push_back(item);
  }
}

std::string archivePrefix(const std::filesystem::path& dirPath) {
  const std::string name = dirPath.filename().string();
  return name.empty() ? std::string() : zip::toUtf8Name(name) + "/";
}

FolderListing listFolder(const std::filesystem::path& dirPath, ScanMode mode, std::stop_token stop,
                         std::size_t threads) {
  FolderListing listing(dirPath, archivePrefix(dirPath));
  kernel::UniqueFd root(openAnyLength(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (mode == ScanMode::Strict && isPermissionError(errno)) throwUnreadable(errno, dirPath);
    return listing;
  }
  Walk walk(listing, mode, std::move(stop), walkThreads(threads));
  walk.run(std::move(root));
  walk.joinInto(listing);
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
