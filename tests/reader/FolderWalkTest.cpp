// The folder walk on several threads against the same walk on one: same records, same order,
// same error.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "reader/FolderScan.h"
#include "reader/TestFolder.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

constexpr std::size_t THREAD_COUNTS[] = {2, 3, 8};

// Everything a record holds, on one line.
std::vector<std::string> describe(const FolderListing& listing) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const auto& item = listing.items()[i];
    const auto mtime = listing.mtime(i);
    lines.push_back(std::string(listing.archiveName(i)) + " | " +
                    std::string(listing.relativePath(i)) + " | " + (item.isDir ? "dir" : "file") +
                    " | " + std::to_string(item.size) + " | " +
                    (mtime ? std::to_string(*mtime) : "no time"));
  }
  return lines;
}

// The walk order worked out with std::filesystem: in each directory its subdirectories (links
// to them too), then its other entries, then the subtree of each subdirectory that is not a
// link; entries in the order the system lists them.
void expectedOrder(const fs::path& dir, const std::string& arcDir, std::vector<std::string>& out) {
  std::vector<fs::directory_entry> dirs;
  std::vector<fs::directory_entry> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    (entry.is_directory(ec) ? dirs : files).push_back(entry);
  }
  for (const auto& d : dirs)
    out.push_back(arcDir + zip::toUtf8Name(d.path().filename().string()) + "/");
  for (const auto& f : files) out.push_back(arcDir + zip::toUtf8Name(f.path().filename().string()));
  for (const auto& d : dirs) {
    if (d.is_symlink()) continue;
    expectedOrder(d.path(), arcDir + zip::toUtf8Name(d.path().filename().string()) + "/", out);
  }
}

// Nested folders (one deep chain, several wide levels), empty folders, a folder of a few
// thousand entries (more than one read of its listing), names that are not UTF-8, links.
fs::path makeTree(const fs::path& top) {
  const fs::path f = top / "tree";
  for (int a = 0; a < 4; ++a) {
    const fs::path da = f / ("a" + std::to_string(a));
    for (int b = 0; b < 5; ++b) {
      const fs::path db = da / ("b" + std::to_string(b));
      fs::create_directories(db / "empty");
      for (int c = 0; c < 3; ++c)
        writeFile(db / ("c" + std::to_string(c) + ".txt"), std::string(c + a, 'x'));
    }
  }
  fs::path chain = f / "chain";
  for (int depth = 0; depth < 40; ++depth) chain /= "level-" + std::to_string(depth);
  writeFile(chain / "bottom.txt", "bottom");
  for (int i = 0; i < 3000; ++i)
    writeFile(f / "wide" / ("entry-with-a-longish-name-" + std::to_string(i)), "");
  fs::create_directories(f / "empty-top");
  writeFile(f / std::string("d\xe9j\xe0") / std::string("caf\xe9.txt"), "latin1");
  writeFile(f / std::string("\xff\xfe.bin"), "raw bytes");
  fs::create_directory_symlink(f / "a0", f / "link-to-dir");
  fs::create_symlink(f / "a1" / "b1" / "c1.txt", f / "link-to-file");
  fs::create_symlink(f / "nowhere", f / "broken-link");
  return f;
}

TEST(FolderWalk, EveryThreadCountListsTheSameRecordsInWalkOrder) {
  TempDir tmp;
  const fs::path f = makeTree(tmp.path());
  std::vector<std::string> order;
  expectedOrder(f, "tree/", order);

  for (const ScanMode mode : {ScanMode::Strict, ScanMode::Lenient}) {
    const FolderListing single = listFolder(f, mode, {}, 1);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < single.size(); ++i) names.emplace_back(single.archiveName(i));
    ASSERT_EQ(names, order);
    const std::vector<std::string> expected = describe(single);
    for (const std::size_t threads : THREAD_COUNTS) {
      SCOPED_TRACE(::testing::Message()
                   << threads << " threads, strict " << (mode == ScanMode::Strict));
      EXPECT_EQ(describe(listFolder(f, mode, {}, threads)), expected);
    }
  }
}

// Runs `body` in a child process that may not read what root may (it becomes "nobody" when the
// test runs as root); returns what the child wrote to `out`.
template <typename Body>
std::string asUnprivileged(Body&& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0) {
      const gid_t nogroup = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        out = "cannot drop privileges";
      }
    }
    if (out.empty()) out = body();
    const char* at = out.data();
    for (std::size_t left = out.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

std::string strictError(const fs::path& f, std::size_t threads) {
  try {
    listFolder(f, ScanMode::Strict, {}, threads);
    return "no error";
  } catch (const std::system_error& e) {
    return std::to_string(e.code().value()) + " " + e.what();
  }
}

TEST(FolderWalk, TheRefusedEntryFirstInWalkOrderIsTheErrorOnEveryThreadCount) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path f = makeTree(tmp.path());
  // Several refused entries in several subtrees: the first subtree's is deep down, so the other
  // threads meet theirs first.
  const std::vector<fs::path> refused = {
      f / "chain" / "level-0" / "level-1" / "level-2" / "level-3" / "locked.bin",
      f / "a0" / "b4" / "locked.bin",
      f / "a2" / "closed-folder",
      f / "a3" / "b0" / "locked.bin",
      f / std::string("d\xe9j\xe0") / "locked.bin",
  };
  for (const auto& path : refused) {
    if (path.filename() == "closed-folder") {
      writeFile(path / "inside.txt", "inside");
      fs::permissions(path, fs::perms::owner_all);
    } else {
      writeFile(path, "secret");
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // The error a walk on one thread meets first: the refused entry whose record (for a folder,
  // its first inner record) comes first in the order a full listing has.
  const FolderListing full = listFolder(f, ScanMode::Lenient, {}, 1);
  std::size_t first = full.size();
  fs::path expectedPath;
  for (const auto& path : refused) {
    const std::string relative = path.lexically_relative(f).string();
    const bool folder = path.filename() == "closed-folder";
    for (std::size_t i = 0; i < full.size() && i < first; ++i) {
      const std::string_view at = full.relativePath(i);
      if (folder ? at.substr(0, relative.size() + 1) == relative + "/" : at == relative) {
        first = i;
        expectedPath = path;
      }
    }
  }
  ASSERT_LT(first, full.size());
  const std::string expected =
      std::to_string(EACCES) + " " +
      std::system_error(EACCES, std::generic_category(), expectedPath.string()).what();

  const std::string results = asUnprivileged([&] {
    std::string out;
    if (::access(f.c_str(), R_OK | X_OK) != 0) return std::string("folder out of reach");
    out += strictError(f, 1) + "\n";
    for (int round = 0; round < 10; ++round) {
      for (const std::size_t threads : THREAD_COUNTS) out += strictError(f, threads) + "\n";
    }
    return out;
  });
  if (results == "folder out of reach") GTEST_SKIP() << "the temporary folder is out of reach";
  ASSERT_NE(results, "cannot drop privileges");
  ASSERT_FALSE(results.empty());
  for (std::size_t at = 0, run = 0; at < results.size(); ++run) {
    const std::size_t end = results.find('\n', at);
    EXPECT_EQ(results.substr(at, end - at), expected) << "run " << run;
    at = end + 1;
  }
}

}  // namespace
}  // namespace qbm::reader
