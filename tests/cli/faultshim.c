/* A fault-injection library for the end-to-end tests, loaded into pakmill with LD_PRELOAD; never
 * linked into pakmill itself. Each fault is off unless its variable is set:
 *
 *   PAKMILL_FAULT_MALLOC_MIN=N      allocations of N bytes or more fail (malloc, calloc,
 *                                   realloc, posix_memalign, aligned_alloc return NULL) ...
 *   PAKMILL_FAULT_MALLOC_THREAD=T   ... only on the main thread (T = main), only on the others
 *                                   (T = other), only on threads whose name starts with T, or
 *                                   on any (the default)
 *   PAKMILL_FAULT_MALLOC_COUNT=K    ... only the first K such allocations (default: all)
 *   PAKMILL_FAULT_THREAD_START=K    the K-th thread started and every later one fail (EAGAIN)
 *   PAKMILL_FAULT_READ=TEXT         read and pread of a file whose path contains TEXT fail (EIO)
 *   PAKMILL_FAULT_WRITE=TEXT        write and pwrite of such a file fail (ENOSPC)
 *   PAKMILL_FAULT_FSYNC=TEXT        fsync of such a file fails (EIO)
 *   PAKMILL_FAULT_OFFSET=TEXT:N     such a file seems to start N bytes later than it does: every
 *                                   position lseek gives or takes is shifted by N, so that a
 *                                   program can be shown what it does near 4 GiB without writing
 *                                   gigabytes
 *
 *   PAKMILL_FAULT_HOLD=TEXT:GATE    fsync of a file whose path contains TEXT waits until the file
 *                                   GATE exists (at most a minute), so that a test can change the
 *                                   folder around a run that is about to finish (the FSYNC fault,
 *                                   when set too, follows)
 *   PAKMILL_FAULT_RENAME_SWAP=LINK  renameat of a name containing ".pakmill-" first puts a
 *                                   symbolic link to LINK in that name's place: someone else's
 *                                   file taking the name between a check and the rename
 *
 *   PAKMILL_FAULT_REPORT=FILE       at exit, the number of allocation and thread-start failures
 *                                   injected is written to FILE (so a test knows they happened)
 *
 * The allocator is glibc's own (__libc_malloc and friends), so nothing here allocates. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static long EnvLong(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : fallback;
}

static atomic_long gMallocLeft = -2; /* -2: not read yet; -1: no count */
static atomic_long gInjected = 0;

__attribute__((destructor)) static void Report(void) {
  const char* file = getenv("PAKMILL_FAULT_REPORT");
  if (file == NULL || *file == '\0') return;
  FILE* f = fopen(file, "w");
  if (f == NULL) return;
  fprintf(f, "%ld\n", atomic_load(&gInjected));
  fclose(f);
}

static int AllocationFails(size_t size) {
  static long minSize = -2;
  if (minSize == -2) minSize = EnvLong("PAKMILL_FAULT_MALLOC_MIN", -1);
  if (minSize < 0 || size < (size_t)minSize) return 0;
  const char* which = getenv("PAKMILL_FAULT_MALLOC_THREAD");
  if (which != NULL) {
    const int isMain = syscall(SYS_gettid) == getpid();
    if (strcmp(which, "main") == 0) {
      if (!isMain) return 0;
    } else if (strcmp(which, "other") == 0) {
      if (isMain) return 0;
    } else {
      char name[16] = {0};
      prctl(PR_GET_NAME, name, 0, 0, 0);
      if (strncmp(name, which, strlen(which)) != 0) return 0;
    }
  }
  long expected = -2;
  atomic_compare_exchange_strong(&gMallocLeft, &expected, EnvLong("PAKMILL_FAULT_MALLOC_COUNT", -1));
  for (;;) {
    long left = atomic_load(&gMallocLeft);
    if (left == 0) return 0;
    if (left == -1 || atomic_compare_exchange_weak(&gMallocLeft, &left, left - 1)) {
      atomic_fetch_add(&gInjected, 1);
      return 1;
    }
  }
}

void* malloc(size_t size) {
  if (AllocationFails(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  if (size != 0 && n > (size_t)-1 / size) return __libc_calloc(n, size);
  if (AllocationFails(n * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
  if (AllocationFails(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (AllocationFails(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (AllocationFails(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) { return aligned_alloc(alignment, size); }

static atomic_long gThreadsStarted = 0;

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = NULL;
  if (real == NULL) real = dlsym(RTLD_NEXT, "pthread_create");
  const long failFrom = EnvLong("PAKMILL_FAULT_THREAD_START", 0);
  if (failFrom > 0 && atomic_fetch_add(&gThreadsStarted, 1) + 1 >= failFrom) {
    atomic_fetch_add(&gInjected, 1);
    return EAGAIN;
  }
  return real(t, attr, fn, arg);
}

/* Whether the file behind `fd` has a path containing the text of variable `name`. */
static int FileMatches(int fd, const char* name) {
  const char* text = getenv(name);
  if (text == NULL || *text == '\0') return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strstr(path, text) != NULL;
}

#define REAL(ret, fn, ...)                                   \
  static ret (*real_##fn)(__VA_ARGS__) = NULL;               \
  if (real_##fn == NULL) real_##fn = dlsym(RTLD_NEXT, #fn);

ssize_t read(int fd, void* buf, size_t n) {
  REAL(ssize_t, read, int, void*, size_t)
  if (FileMatches(fd, "PAKMILL_FAULT_READ")) {
    errno = EIO;
    return -1;
  }
  return real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t pos) {
  REAL(ssize_t, pread, int, void*, size_t, off_t)
  if (FileMatches(fd, "PAKMILL_FAULT_READ")) {
    errno = EIO;
    return -1;
  }
  return real_pread(fd, buf, n, pos);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t pos) { return pread(fd, buf, n, pos); }

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(ssize_t, write, int, const void*, size_t)
  if (FileMatches(fd, "PAKMILL_FAULT_WRITE")) {
    errno = ENOSPC;
    return -1;
  }
  return real_write(fd, buf, n);
}

/* Waits while PAKMILL_FAULT_HOLD names `fd` and its gate file is missing. */
static void Hold(int fd) {
  const char* spec = getenv("PAKMILL_FAULT_HOLD");
  const char* colon = spec != NULL ? strchr(spec, ':') : NULL;
  if (colon == NULL) return;
  char link[64], path[4096], text[4096];
  const size_t len = (size_t)(colon - spec) < sizeof text - 1 ? (size_t)(colon - spec) : sizeof text - 1;
  memcpy(text, spec, len);
  text[len] = '\0';
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (len == 0 || strstr(path, text) == NULL) return;
  for (int waited = 0; waited < 60000 && access(colon + 1, F_OK) != 0; ++waited) usleep(1000);
}

int fsync(int fd) {
  REAL(int, fsync, int)
  Hold(fd);
  if (FileMatches(fd, "PAKMILL_FAULT_FSYNC")) {
    errno = EIO;
    return -1;
  }
  return real_fsync(fd);
}

/* The shift of PAKMILL_FAULT_OFFSET for `fd`, or 0. */
static long long OffsetShift(int fd) {
  const char* spec = getenv("PAKMILL_FAULT_OFFSET");
  const char* colon = spec != NULL ? strrchr(spec, ':') : NULL;
  if (colon == NULL) return 0;
  char link[64], path[4096], text[4096];
  const size_t len = (size_t)(colon - spec) < sizeof text - 1 ? (size_t)(colon - spec) : sizeof text - 1;
  memcpy(text, spec, len);
  text[len] = '\0';
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return len > 0 && strstr(path, text) != NULL ? strtoll(colon + 1, NULL, 10) : 0;
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(off_t, lseek, int, off_t, int)
  const long long shift = OffsetShift(fd);
  if (shift == 0) return real_lseek(fd, offset, whence);
  if (whence == SEEK_SET) {
    if (offset < shift) {
      errno = EINVAL;
      return -1;
    }
    offset -= shift;
  }
  const off_t r = real_lseek(fd, offset, whence);
  return r < 0 ? r : r + shift;
}

off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
  REAL(int, renameat, int, const char*, int, const char*)
  const char* target = getenv("PAKMILL_FAULT_RENAME_SWAP");
  if (target != NULL && *target != '\0' && strstr(oldpath, ".pakmill-") != NULL) {
    unlinkat(olddir, oldpath, 0);
    symlinkat(target, olddir, oldpath);
  }
  return real_renameat(olddir, oldpath, newdir, newpath);
}
