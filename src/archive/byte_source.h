// A sequential byte stream read by the entry writer: archive members, decompressors, pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf; 0 at the end of the data; an error value when the stream failed.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Passes over n bytes; a stream that ends first fails with ErrUnexpectedEOF.
  virtual Status skip(std::uint64_t n);
};

// Reads until n bytes arrived or the stream ended; the count read.
Result<std::size_t> readSource(ByteSource& src, char* buf, std::size_t n);

// A file descriptor (not owned).
class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  Status skip(std::uint64_t n) override;

 private:
  int fd_;
  std::string path_;
};

// Bytes in memory (not owned).
class MemorySource : public ByteSource {
 public:
  MemorySource(const char* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  const char* data_;
  std::size_t size_;
};

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace qm::archive
