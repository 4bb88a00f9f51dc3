// A value or a negative OWLERR_* code, travelling together. Modelled on LLVM's Expected:
// the caller must look at ok() (or the code) before taking the value.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>

#include "env/errors.h"

namespace owl {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), code_(0) {}  // NOLINT: implicit by design
  static Result failure(int32_t code) {
    assert(code < 0);
    return Result(code, Tag{});
  }

  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  int32_t code() const { return code_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  struct Tag {};
  Result(int32_t code, Tag) : code_(code) {}
  std::optional<T> value_;
  int32_t code_;
};

}  // namespace owl
