// A pipeline end for fuzz targets: keeps every byte it is given in a caller's vector.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/pipe_module.h"

namespace owl::fuzz {

class Collect final : public owl::PipeModule {
 public:
  explicit Collect(std::vector<uint8_t>& out) : PipeModule(0, "collect"), out_(out) {}
  size_t write(std::span<const uint8_t> bytes, int32_t& error) override {
    error = 0;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  int32_t flush() override { return 0; }
  int32_t annotate(owl::PipeModule*, int, std::span<const uint8_t>) override { return 0; }
  int32_t sizeAdvise(uint64_t) override { return 0; }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace owl::fuzz
