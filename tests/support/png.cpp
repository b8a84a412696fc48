// png: see png.h.
#include "png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zvtest {
namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Returns the neighbour nearest to p = a + b - c, ties going to a, then b. Example: a=10, b=20,
// c=15 gives p=15 and distances 5, 5, 0, so c is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::string read_png(const std::string& path, Image& image) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Anything shorter than the fixed 8-byte PNG signature, or different from it, is rejected before
  // chunk parsing.
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) return path + " is not a PNG file";
  size_t at = 8;
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> zdata;
  bool ended = false;
  while (!ended) {
    // Each chunk has 12 bytes of framing: a 4-byte big-endian length, the 4-byte type, the data
    // and a 4-byte CRC, which is not checked. The length is compared with what remains, so the
    // check cannot overflow.
    if (at + 12 > file.size()) return path + ": chunk runs past the end of the file";
    const std::uint32_t len = be32(&file[at]);
    if (len > file.size() - at - 12) return path + ": chunk runs past the end of the file";
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const unsigned char* data = &file[at + 8];
    if (type == "IHDR") {
      if (len != 13) return path + ": bad IHDR";
      width = static_cast<int>(be32(data));
      height = static_cast<int>(be32(data + 4));
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return path + ": only 8-bit RGB or RGBA without interlacing is read";
      if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return path + ": unreasonable size";
      // Colour type 2 is RGB and 6 is RGBA.
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // IDAT chunks are concatenated, since together they form one zlib stream; other chunk types
      // are skipped.
      zdata.insert(zdata.end(), data, data + len);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  if (channels == 0) return path + ": no IHDR";
  const size_t stride = static_cast<size_t>(width) * channels;
  // Each row is a filter-type byte followed by stride bytes. Example: width 10 in RGBA gives
  // stride 40 and rows of 41 bytes. The decompressed size must match exactly.
  std::vector<unsigned char> raw((stride + 1) * height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, zdata.data(), zdata.size()) != Z_OK || raw_len != raw.size())
    return path + ": damaged image data";
  std::vector<unsigned char> prev(stride, 0), cur(stride);
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y) {
    const unsigned char* line = &raw[y * (stride + 1)];
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      const int x = line[1 + i];
      // a is the same channel of the pixel to the left, b the byte above, c the one above-left;
      // outside the image they count as 0, and the first row sees an all-zero prev.
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int v = 0;
      switch (filter) {
        case 0: v = x; break;
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + (a + b) / 2; break;
        case 4: v = x + paeth(a, b, c); break;
        default: return path + ": unknown row filter";
      }
      // The cast keeps the sum modulo 256, as the filters require.
      cur[i] = static_cast<unsigned char>(v);
    }
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &cur[static_cast<size_t>(x) * channels];
      // Only the first three channels are used, so alpha is dropped.
      image.pixels[static_cast<size_t>(y) * width + x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
    // The decoded row becomes prev for the next row; cur is fully overwritten before it is read
    // again.
    prev.swap(cur);
  }
  return "";
}

}  // namespace zvtest
