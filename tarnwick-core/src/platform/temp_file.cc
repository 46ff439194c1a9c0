#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarnwick {

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<PlatformFile> create_private_temp_file(const std::string& directory) {
#ifdef O_TMPFILE
  for (;;) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return PlatformFile(fd);
    if (errno == EINTR) continue;
    // Only a file system (or kernel) without unnamed files falls back to a named one; any other
    // refusal (a missing directory, no permission) would refuse the named file too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return fail(EngineError::from_errno(errno));
    break;
  }
#endif
  std::string pattern = directory + "/tarnwick-spill-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600 and O_EXCL: it is new and nobody else's.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  PlatformFile file(fd);
  // The name goes at once; from here on the file is reachable only through this descriptor.
  if (::unlink(name.data()) != 0) {
    const int err = errno;
    file.close();
    return fail(EngineError::from_errno(err));
  }
  return file;
}

}  // namespace tarnwick
