/* A FUSE file system that mirrors a source folder, built on libfuse3's
 * high-level API, which names every file by its path, as sshfs and many
 * other FUSE file systems do: the library keeps the tree of names, renames
 * an open file that is removed or renamed over to a hidden name unless
 * mounted with hard_remove, and answers a call on a file that has no name
 * left in that tree with ESTALE. The model-file tests save on it.
 *
 *   fuse_passthrough SOURCE MOUNTPOINT [-f] [-o OPTIONS]
 *
 * Besides libfuse's own options, OPTIONS may hold
 *   hard_remove      a file removed or renamed over while open is gone at
 *                    once, not renamed to a hidden name until closed;
 * and what some file systems refuse:
 *   no_links         every hard link is refused (EPERM);
 *   no_rename_flags  a rename with flags (RENAME_NOREPLACE, RENAME_EXCHANGE)
 *                    is refused (EINVAL);
 *   rename_exdev     every rename is answered EXDEV, "copy instead", as
 *                    union file systems answer a rename across branches;
 *   xattr_eio        every extended-attribute call is answered EIO, as
 *                    rclone mounts answer them.
 * Every call runs with the daemon's own ids: a test tool mounted by root for
 * root. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

struct settings {
  int hard_remove;
  int no_links;
  int no_rename_flags;
  int rename_exdev;
  int xattr_eio;
};

static struct settings settings;
static char source[PATH_MAX];

#define SETTING(name) {#name, offsetof(struct settings, name), 1}

static const struct fuse_opt setting_options[] = {
    SETTING(hard_remove),
    SETTING(no_links),
    SETTING(no_rename_flags),
    SETTING(rename_exdev),
    SETTING(xattr_eio),
    FUSE_OPT_END,
};

/* The file in the source folder that `path` (absolute within the mount)
 * names, in `full`; false when that path would be too long. */
static int source_path(const char *path, char full[PATH_MAX]) {
  return snprintf(full, PATH_MAX, "%s%s", source, path) < PATH_MAX;
}

#define FULL(name, path)          \
  char name[PATH_MAX];            \
  if (!source_path(path, name)) { \
    return -ENAMETOOLONG;         \
  }

/* 0, or the negated errno of the failed call that returned `result`. */
static int outcome(int result) { return result < 0 ? -errno : 0; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (fi != NULL) {
    return outcome(fstat((int)fi->fh, st));
  }
  FULL(full, path);
  return outcome(lstat(full, st));
}

static int fs_access(const char *path, int mask) {
  FULL(full, path);
  return outcome(access(full, mask));
}

static int fs_readlink(const char *path, char *buffer, size_t size) {
  FULL(full, path);
  ssize_t length = readlink(full, buffer, size - 1);
  if (length < 0) {
    return -errno;
  }
  buffer[length] = '\0';
  return 0;
}

static int fs_mknod(const char *path, mode_t mode, dev_t device) {
  FULL(full, path);
  return outcome(S_ISFIFO(mode) ? mkfifo(full, mode) : mknod(full, mode, device));
}

static int fs_mkdir(const char *path, mode_t mode) {
  FULL(full, path);
  return outcome(mkdir(full, mode));
}

static int fs_unlink(const char *path) {
  FULL(full, path);
  return outcome(unlink(full));
}

static int fs_rmdir(const char *path) {
  FULL(full, path);
  return outcome(rmdir(full));
}

static int fs_symlink(const char *target, const char *path) {
  FULL(full, path);
  return outcome(symlink(target, full));
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  if (settings.rename_exdev) {
    return -EXDEV;
  }
  if (flags != 0 && settings.no_rename_flags) {
    return -EINVAL;
  }
  FULL(old_full, from);
  FULL(new_full, to);
  return outcome(renameat2(AT_FDCWD, old_full, AT_FDCWD, new_full, flags));
}

static int fs_link(const char *from, const char *to) {
  if (settings.no_links) {
    return -EPERM;
  }
  FULL(old_full, from);
  FULL(new_full, to);
  return outcome(link(old_full, new_full));
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (fi != NULL) {
    return outcome(fchmod((int)fi->fh, mode));
  }
  FULL(full, path);
  return outcome(chmod(full, mode));
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  if (fi != NULL) {
    return outcome(fchown((int)fi->fh, uid, gid));
  }
  FULL(full, path);
  return outcome(lchown(full, uid, gid));
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi != NULL) {
    return outcome(ftruncate((int)fi->fh, size));
  }
  FULL(full, path);
  return outcome(truncate(full, size));
}

static int fs_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi) {
  if (fi != NULL) {
    return outcome(futimens((int)fi->fh, times));
  }
  FULL(full, path);
  return outcome(utimensat(AT_FDCWD, full, times, AT_SYMLINK_NOFOLLOW));
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  FULL(full, path);
  int fd = open(full, fi->flags);
  if (fd < 0) {
    return -errno;
  }
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  FULL(full, path);
  int fd = open(full, fi->flags | O_CREAT, mode);
  if (fd < 0) {
    return -errno;
  }
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path;
  ssize_t done = pread((int)fi->fh, buffer, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int fs_write(const char *path, const char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  (void)path;
  ssize_t done = pwrite((int)fi->fh, buffer, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int fs_statfs(const char *path, struct statvfs *info) {
  FULL(full, path);
  return outcome(statvfs(full, info));
}

/* A close of one of the caller's descriptors: what closing a copy of ours
 * reports (an error the source file system kept for it). */
static int fs_flush(const char *path, struct fuse_file_info *fi) {
  (void)path;
  int copy = dup((int)fi->fh);
  return copy < 0 ? -errno : outcome(close(copy));
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  return outcome(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int fs_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
  (void)path;
  return outcome(fallocate((int)fi->fh, mode, offset, length));
}

static int fs_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
  if (settings.xattr_eio) {
    return -EIO;
  }
  FULL(full, path);
  return outcome(lsetxattr(full, name, value, size, flags));
}

static int fs_getxattr(const char *path, const char *name, char *value, size_t size) {
  if (settings.xattr_eio) {
    return -EIO;
  }
  FULL(full, path);
  ssize_t length = lgetxattr(full, name, value, size);
  return length < 0 ? -errno : (int)length;
}

static int fs_listxattr(const char *path, char *list, size_t size) {
  if (settings.xattr_eio) {
    return -EIO;
  }
  FULL(full, path);
  ssize_t length = llistxattr(full, list, size);
  return length < 0 ? -errno : (int)length;
}

static int fs_removexattr(const char *path, const char *name) {
  if (settings.xattr_eio) {
    return -EIO;
  }
  FULL(full, path);
  return outcome(lremovexattr(full, name));
}

static int fs_opendir(const char *path, struct fuse_file_info *fi) {
  FULL(full, path);
  DIR *folder = opendir(full);
  if (folder == NULL) {
    return -errno;
  }
  fi->fh = (uint64_t)(uintptr_t)folder;
  return 0;
}

/* The whole listing at once, offsets left to the library: it asks again
 * from the start whenever the kernel does, so each listing is read afresh. */
static int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  DIR *folder = (DIR *)(uintptr_t)fi->fh;
  rewinddir(folder);
  errno = 0;
  struct dirent *entry;
  while ((entry = readdir(folder)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, 0) != 0) {
      return 0;
    }
  }
  return -errno;
}

static int fs_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  int fd = dirfd((DIR *)(uintptr_t)fi->fh);
  return outcome(datasync ? fdatasync(fd) : fsync(fd));
}

static int fs_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  closedir((DIR *)(uintptr_t)fi->fh);
  return 0;
}

/* Nothing is cached in the kernel: the source folder may change beside the
 * mount, and every call on a file reaches the library's tree of names. */
static void *fs_init(struct fuse_conn_info *connection, struct fuse_config *config) {
  (void)connection;
  config->hard_remove = settings.hard_remove;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  return NULL;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .setxattr = fs_setxattr,
    .getxattr = fs_getxattr,
    .listxattr = fs_listxattr,
    .removexattr = fs_removexattr,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .fsyncdir = fs_fsyncdir,
    .access = fs_access,
    .create = fs_create,
    .utimens = fs_utimens,
    .fallocate = fs_fallocate,
};

int main(int argc, char *argv[]) {
  if (argc < 3 || argv[1][0] == '-') {
    fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [-f] [-o OPTIONS]\n", argv[0]);
    return 2;
  }
  if (realpath(argv[1], source) == NULL) {
    perror(argv[1]);
    return 2;
  }
  if (strcmp(source, "/") == 0) {
    source[0] = '\0';  // paths within the mount are the source's own
  }
  // libfuse sees the command line without the source.
  argv[1] = argv[0];
  struct fuse_args args = FUSE_ARGS_INIT(argc - 1, argv + 1);
  if (fuse_opt_parse(&args, &settings, setting_options, NULL) != 0) {
    return 2;
  }
  int status = fuse_main(args.argc, args.argv, &operations, NULL);
  fuse_opt_free_args(&args);
  return status;
}
