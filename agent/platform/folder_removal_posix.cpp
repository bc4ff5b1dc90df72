#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/folder_removal.hpp"

namespace platform {

void removeFolder(const std::string& path) {
  // Opened without following a link: only the folder we made is emptied.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);  // closes fd too
  ::rmdir(path.c_str());
}

}  // namespace platform
