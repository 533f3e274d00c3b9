#include "python/file_place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace lumeq {
namespace python {

bool folder_and_name(const std::string& path, Place* place) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  place->folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return place->folder.get() >= 0 && !place->name.empty();
}

namespace {

// Whether `path` reaches `file` through plain symbolic links only. Through a
// descriptor link of /proc it reaches the file that descriptor holds, even
// once another file has taken its name. Unknown (no openat2) counts as no.
bool reached_without_descriptor_links(const std::string& path, const FileStatus& file) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  FileDescriptor reached(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  FileStatus status;
  return reached.get() >= 0 && describe(reached.get(), &status) && same_file(status, file);
}

// The text of the link `link`; false when it is no link.
bool read_link(const char* link, std::string* text) {
  text->assign(4096, '\0');
  const ssize_t length = ::readlink(link, &(*text)[0], text->size());
  if (length <= 0 || static_cast<size_t>(length) >= text->size()) {
    return false;
  }
  text->resize(static_cast<size_t>(length));
  return true;
}

// The path the kernel keeps for the file open at `fd`, read from /proc.
bool kept_path(int fd, std::string* path) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return read_link(link, path);
}

}  // namespace

bool names(const Place& place, const FileStatus& file) {
  return names_file(place.folder.get(), place.name.c_str(), file);
}

bool find_place(const std::string& path, int fd, const FileStatus& file, Place* place) {
  // Most often the path itself ends in the file's name.
  if (folder_and_name(path, place) && names(*place, file)) {
    return true;
  }
  // Else it ends in a link: the file's own name is the one the kernel keeps
  // for it, which names it still only if no one took that name meanwhile (a
  // deleted file's text names no file, a memfd's or a pipe's no folder).
  std::string kept;
  return file.nlink > 0 && reached_without_descriptor_links(path, file) && kept_path(fd, &kept) && kept[0] == '/' &&
         folder_and_name(kept, place) && names(*place, file);
}

}  // namespace python
}  // namespace lumeq
