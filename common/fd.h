// Owners that close a descriptor or a stream on every path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

/// A move-only owner of one file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// A move-only owner of one stdio stream.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* f) : f_(f) {}
  UniqueFile(UniqueFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    if (this != &o) reset(std::exchange(o.f_, nullptr));
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  /// Closes the stream now; returns fclose's result (0, or EOF on error).
  int close() { return f_ ? std::fclose(std::exchange(f_, nullptr)) : 0; }
  void reset(FILE* f = nullptr) {
    if (f_) std::fclose(f_);
    f_ = f;
  }

 private:
  FILE* f_ = nullptr;
};
