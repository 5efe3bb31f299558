/* Preloaded into fennick-host by the protocol tests: takes the system's
 * random source away. getrandom is always unknown. FENNICK_TEST_RANDOM=missing
 * makes the random devices fail to open; =empty opens them as an empty file
 * (as one mounted over them would be), so every read gives 0 bytes;
 * =file:PATH opens PATH in their place (a file, a FIFO, another device, or
 * the device itself). Everything else passes through to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static int IsRandomDevice(const char* path) {
  return path && (strcmp(path, "/dev/urandom") == 0 || strcmp(path, "/dev/random") == 0);
}

/* The path to open instead, or NULL after setting errno for a refusal. */
static const char* Replace(const char* path) {
  if (!IsRandomDevice(path)) return path;
  const char* mode = getenv("FENNICK_TEST_RANDOM");
  if (mode && strcmp(mode, "empty") == 0) return "/dev/null";
  if (mode && strncmp(mode, "file:", 5) == 0) return mode + 5;
  errno = ENOENT;
  return NULL;
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  errno = ENOSYS;
  return -1;
}

#define OPEN_LIKE(name)                                                           \
  int name(const char* path, int flags, ...) {                                    \
    static int (*real)(const char*, int, ...);                                    \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);    \
    mode_t mode = 0;                                                              \
    if (flags & (O_CREAT | O_TMPFILE)) {                                          \
      va_list args;                                                               \
      va_start(args, flags);                                                      \
      mode = va_arg(args, mode_t);                                                \
      va_end(args);                                                               \
    }                                                                             \
    const char* target = Replace(path);                                           \
    return target ? real(target, flags, mode) : -1;                               \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                           \
  int name(int dir, const char* path, int flags, ...) {                             \
    static int (*real)(int, const char*, int, ...);                                 \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                                \
    if (flags & (O_CREAT | O_TMPFILE)) {                                            \
      va_list args;                                                                 \
      va_start(args, flags);                                                        \
      mode = va_arg(args, mode_t);                                                  \
      va_end(args);                                                                 \
    }                                                                               \
    const char* target = Replace(path);                                             \
    return target ? real(dir, target, flags, mode) : -1;                            \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define FOPEN_LIKE(name)                                                               \
  FILE* name(const char* path, const char* how) {                                      \
    static FILE* (*real)(const char*, const char*);                                    \
    if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name); \
    const char* target = Replace(path);                                                \
    return target ? real(target, how) : NULL;                                          \
  }
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)
