// Reading PNG images in tests.
//
// Enough of the format for screenshots: 8-bit RGB or RGBA, not interlaced,
// any of the five row filters. Pixels come back as 0xRRGGBB (alpha
// dropped), row by row from the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // width * height, row-major
  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Reads the PNG file at `path` into `image`. Returns "" or a description of
// what is wrong (unreadable, not a PNG, a kind this reader does not take,
// damaged data).
std::string read_png(const std::string& path, Image& image);

}  // namespace zvtest
