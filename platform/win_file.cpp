#include "platform/win_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "platform/win_codepage.h"
#include "platform/win_error.h"

namespace win {

namespace fs = std::filesystem;

std::filesystem::path ToPath(std::wstring_view widePath) {
  LastErrorKeeper keep;
  return fs::path(ToMultiByte(widePath, CP_UTF8));
}

std::wstring FromPath(const std::filesystem::path& path) {
  LastErrorKeeper keep;
  return ToWide(path.native(), CP_UTF8);
}

bool CreateOwnerDirectory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // A file or a symbolic link where our folder belongs.
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  SetLastErrorFromErrno(err);
  return false;
}

bool CreateOwnerDirectories(const fs::path& dir) {
  if (dir.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == current.root_path() || part == "." || part.empty()) continue;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (!CreateOwnerDirectory(current)) return false;
  }
  return true;
}

int OpenNoFollow(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) SetLastErrorFromErrno();
  return fd;
}

bool ReadFileBytes(const fs::path& path, std::string& bytes) {
  int fd = OpenNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      SetLastErrorFromErrno(err);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  bytes = std::move(data);
  return true;
}

namespace {
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xFFFFFF);
}
}  // namespace

bool WriteFileAtomicBytes(const fs::path& path, const void* data, std::size_t size, mode_t mode) {
  if (path.empty() || !path.has_filename()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path;
    temp += TempSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  int err = 0;
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd, mode) != 0 || !WriteAll(fd, static_cast<const char*>(data), size) || ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

bool WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

bool WriteFileAtomic(const fs::path& path, const std::vector<BYTE>& bytes, mode_t mode) {
  return WriteFileAtomicBytes(path, bytes.data(), bytes.size(), mode);
}

bool RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (path == nullptr || *path == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  fs::path p = ToPath(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (::access(p.c_str(), W_OK) != 0) return FILE_ATTRIBUTE_READONLY;
  return FILE_ATTRIBUTE_NORMAL;
}

bool FileExists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

}  // namespace win
