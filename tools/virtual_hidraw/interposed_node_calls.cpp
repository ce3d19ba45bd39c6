// SPDX-License-Identifier: MIT
// The C library calls the virtual hidraw layer takes over for hidraw nodes: the open
// family (a /dev/hidrawN path opens the node; a path under /sys/class/hidraw opens that
// path in the layer's sysfs tree), opendir (the same for the sysfs paths), and ioctl, read
// and write on a node's descriptor. Every other call goes on to the next definition.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "virtual_hidraw_internal.h"

using namespace zq::vh;

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using opendir_fn = DIR* (*)(const char*);

bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument of a variadic open call: there only when the flags call for one.
mode_t mode_of(int flags, va_list ap) {
    return needs_mode(flags) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

// An open of `path`: the virtual node it names, else the call `name` of the next
// definition (its address kept in `cache`).
int open_or_next(const char* name, std::atomic<void*>& cache, const char* path, int flags,
                 mode_t mode) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    const auto next_fn = next_symbol<open_fn>(cache, name);
    if (next_fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    if (in_tree) path = in_tree->c_str();
    return needs_mode(flags) ? next_fn(path, flags, mode) : next_fn(path, flags);
}

// The same relative to `dirfd`: only an absolute path can name a node.
int openat_or_next(const char* name, std::atomic<void*>& cache, int dirfd, const char* path,
                   int flags, mode_t mode) {
    if (path != nullptr && path[0] == '/') {
        if (auto fd = virtual_open(path, flags)) return *fd;
    }
    const auto next_fn = next_symbol<openat_fn>(cache, name);
    if (next_fn == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    if (in_tree) path = in_tree->c_str();
    return needs_mode(flags) ? next_fn(dirfd, path, flags, mode) : next_fn(dirfd, path, flags);
}

// The node's string that a HIDIOCGRAWNAME, HIDIOCGRAWPHYS or HIDIOCGRAWUNIQ request of any
// size asks for; null for any other request.
const std::string* node_string(const node_state& n, unsigned long request) {
    if (_IOC_TYPE(request) != 'H' || _IOC_DIR(request) != _IOC_READ) return nullptr;
    switch (_IOC_NR(request)) {
        case _IOC_NR(HIDIOCGRAWNAME(0)):
            return &n.name;
        case _IOC_NR(HIDIOCGRAWPHYS(0)):
            return &n.phys;
        case _IOC_NR(HIDIOCGRAWUNIQ(0)):
            return &n.uniq;
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" {

ZQ_VH_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static std::atomic<void*> next{nullptr};
    return open_or_next("open", next, path, flags, mode);
}

ZQ_VH_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static std::atomic<void*> next{nullptr};
    return open_or_next("open64", next, path, flags, mode);
}

ZQ_VH_EXPORT int __open_2(const char* path, int flags) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("__open_2", open2_fn);
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    return next_fn(in_tree ? in_tree->c_str() : path, flags);
}

ZQ_VH_EXPORT int __open64_2(const char* path, int flags) {
    if (auto fd = virtual_open(path, flags)) return *fd;
    ZQ_VH_NEXT("__open64_2", open2_fn);
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    return next_fn(in_tree ? in_tree->c_str() : path, flags);
}

ZQ_VH_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static std::atomic<void*> next{nullptr};
    return openat_or_next("openat", next, dirfd, path, flags, mode);
}

ZQ_VH_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static std::atomic<void*> next{nullptr};
    return openat_or_next("openat64", next, dirfd, path, flags, mode);
}

ZQ_VH_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    if (path != nullptr && path[0] == '/') {
        if (auto fd = virtual_open(path, flags)) return *fd;
    }
    ZQ_VH_NEXT("__openat_2", openat2_fn);
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    return next_fn(dirfd, in_tree ? in_tree->c_str() : path, flags);
}

ZQ_VH_EXPORT DIR* opendir(const char* path) {
    static std::atomic<void*> next{nullptr};
    const auto next_fn = next_symbol<opendir_fn>(next, "opendir");
    if (next_fn == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    const std::optional<std::string> in_tree = sysfs_redirect(path);
    return next_fn(in_tree ? in_tree->c_str() : path);
}

ZQ_VH_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto key = node_key(fd)) {
        registry& r = reg();
        std::lock_guard lock(r.mu);
        node_state* n = find_node_locked(r, *key);
        if (n == nullptr) {
            errno = ENODEV;
            return -1;
        }
        if (request == HIDIOCGRAWINFO) {
            if (arg == nullptr) {
                errno = EFAULT;
                return -1;
            }
            hidraw_devinfo info{};
            info.bustype = n->bus;
            info.vendor = static_cast<__s16>(n->vid);
            info.product = static_cast<__s16>(n->pid);
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        if (const std::string* text = node_string(*n, request)) {
            // As the kernel: the string with its 0, cut to the size the request names.
            const size_t len = std::min<size_t>(text->size() + 1, _IOC_SIZE(request));
            if (len > 0 && arg == nullptr) {
                errno = EFAULT;
                return -1;
            }
            if (len > 0) std::memcpy(arg, text->c_str(), len);
            return static_cast<int>(len);
        }
        errno = EINVAL;
        return -1;
    }
    ZQ_VH_NEXT("ioctl", ioctl_fn);
    return next_fn(fd, request, arg);
}

ZQ_VH_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    ZQ_VH_NEXT("read", read_fn);
    if (auto key = node_key(fd)) {
        const ssize_t got = next_fn(fd, buf, n);
        if (got <= 0 && node_is_dead(*key) && (got == 0 || errno != EINTR)) {
            errno = EIO;  // a removed hidraw device fails its reads
            return -1;
        }
        return got;
    }
    return next_fn(fd, buf, n);
}

ZQ_VH_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    ZQ_VH_NEXT("write", write_fn);
    if (auto key = node_key(fd)) {
        if (node_is_dead(*key)) {
            errno = ENODEV;
            return -1;
        }
        const ssize_t put = send(fd, buf, n, MSG_NOSIGNAL);
        if (put < 0 && (errno == EPIPE || errno == ECONNRESET)) errno = ENODEV;
        return put;
    }
    return next_fn(fd, buf, n);
}

}  // extern "C"
