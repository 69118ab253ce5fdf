// Images made once per build of the test programs (see shared_image.h).
#include "support/shared_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "support/shell.h"
#include "support/source_paths.h"

namespace TestSupport {

namespace fs = std::filesystem;

namespace {

void Mix(uint64_t& hash, const std::string& text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;  // FNV-1a, 64 bits
  }
}

// The identity of a program file: its path, size and modification time.
std::string Identity(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path.string() + " missing\n";
  return path.string() + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// A key that changes whenever the running test program or one of the build
// tree's own programs (the executables at its top) is relinked, so that an
// image made by an older maker or tool is never used.
std::string BuildKey() {
  uint64_t hash = 14695981039346656037ull;
  Mix(hash, Identity("/proc/self/exe"));
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) Mix(hash, Identity(std::string(self, n)));
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(BinaryDir(), ec)) {
    if (e.is_regular_file(ec) && access(e.path().c_str(), X_OK) == 0) Mix(hash, Identity(e.path()));
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return key;
}

bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Holds the image's lock while it lives: flock'd on open, released (also
// by the kernel if the process dies) on close.
class ImageLock {
 public:
  explicit ImageLock(const fs::path& file)
      : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ImageLock() {
    if (fd_ >= 0) close(fd_);
  }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether `file` is an image of `name` under some key: name-<16 hex>.img.
bool IsKeyedImage(const std::string& file, const std::string& name) {
  if (file.size() != name.size() + 21 || file.rfind(name + "-", 0) != 0 ||
      file.compare(file.size() - 4, 4, ".img") != 0)
    return false;
  const std::string key = file.substr(name.size() + 1, 16);
  return key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool CopySharedImage(const std::string& name, const std::string& to,
                     const std::function<bool(const std::string& path)>& make, std::string* error) {
  static const std::string key = BuildKey();
  const fs::path dir = fs::path(BinaryDir()) / "shared_images";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path image = dir / (name + "-" + key + ".img");

  // One maker per image; the others wait and then find it made. The lock
  // is held through the copy too: a test program built since (another key)
  // removes the older image under the same lock, never while it is copied.
  const ImageLock lock(dir / (name + ".lock"));
  if (!lock.held()) return Fail(error, "cannot lock the shared image " + name);
  if (!fs::exists(image, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
      if (IsKeyedImage(e.path().filename().string(), name)) fs::remove(e.path(), ec);
    }
    // Made under another name and renamed once whole, so that a maker that
    // fails or dies half-way never leaves an image that looks made.
    const std::string work = image.string() + ".new";
    fs::remove(work, ec);
    bool made = make(work);
    if (made) {
      fs::rename(work, image, ec);
      made = !ec;
    }
    if (!made) {
      fs::remove(work, ec);
      return Fail(error, "the shared image " + name + " could not be made");
    }
  }
  // Each test gets a copy of its own, holes kept, since most write to it.
  if (RunProgram({"cp", "--sparse=always", image.string(), to}).status != 0)
    return Fail(error, "cannot copy the shared image " + name + " to " + to);
  return true;
}

}  // namespace TestSupport
