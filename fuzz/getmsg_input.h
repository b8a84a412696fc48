// The input of the message-text library's fuzz target, shared with the
// program that writes its seeds:
//
//   byte 0   bits 0-1: the flavour asked for (3 is not a valid one);
//            bit 2: ask for a label found in the index (the byte-1-th one
//            met walking it, counted round) instead of the label below
//   byte 1   which label of the index
//   then     the start of the caller's buffer (such as "MAX:80"), to a NUL
//   then     the label, to a NUL
//   then     4 bytes, little-endian: the length N of the index file
//   then     N bytes of index file; the bytes after them: the data file
//
// Parts the input is too short for are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zvfuzz {

struct GetmsgInput {
  int flavour = 0;
  bool label_from_index = false;
  int label_pick = 0;
  std::string buf_start;
  std::string label;
  std::string index;
  std::string data;
};

inline GetmsgInput read_getmsg_input(const uint8_t* d, std::size_t size) {
  GetmsgInput in;
  std::size_t at = 0;
  const auto take_text = [&](std::string& out) {
    const void* nul = at < size ? std::memchr(d + at, 0, size - at) : nullptr;
    const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - d) : size;
    out.assign(reinterpret_cast<const char*>(d + at), end - (at < end ? at : end));
    at = end < size ? end + 1 : size;
  };
  if (size > 0) {
    in.flavour = d[0] & 3;
    in.label_from_index = (d[0] & 4) != 0;
  }
  if (size > 1) in.label_pick = d[1];
  at = size < 2 ? size : 2;
  take_text(in.buf_start);
  take_text(in.label);
  uint32_t n = 0;
  for (int i = 0; i < 4 && at < size; ++i) n |= static_cast<uint32_t>(d[at++]) << (8 * i);
  const std::size_t left = size - at;
  const std::size_t index_len = n < left ? n : left;
  in.index.assign(reinterpret_cast<const char*>(d + at), index_len);
  in.data.assign(reinterpret_cast<const char*>(d + at + index_len), left - index_len);
  return in;
}

inline std::string write_getmsg_input(const GetmsgInput& in) {
  std::string out;
  out += static_cast<char>(in.flavour | (in.label_from_index ? 4 : 0));
  out += static_cast<char>(in.label_pick);
  out += in.buf_start;
  out += '\0';
  out += in.label;
  out += '\0';
  const auto n = static_cast<uint32_t>(in.index.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += in.index;
  out += in.data;
  return out;
}

}  // namespace zvfuzz
