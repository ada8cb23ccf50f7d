/*
 * Converts between bytes and Base64 text through a 24-bit group, which holds three bytes or four
 * 6-bit values. The decoder is strict, so each byte string has exactly one accepted text; empty
 * input gives empty output both ways.
 */
#include "platform/Base64.h"

namespace vantrel::platform {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing bytes stay zero in the group: "M" (0x4D) gives 0x4D0000, so the values 19 and 16,
    // written "TQ==".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value = 0;
      // Only the trailing places counted above may hold '='. In "AB=C" one is counted, so the '='
      // at j = 2 goes to valueOf and is refused.
      if (c == '=' && last && j >= 4 - padding) {
        value = 0;
      } else {
        value = valueOf(c);
        if (value < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Padding shortens only the last group. "TQ==" yields one byte, while "TR==" leaves 0x1000 in
    // the low 16 bits and is refused.
    const std::size_t bytes = last ? 3 - padding : 3;
    // The bits past the last byte must be zero for one text per value.
    if (bytes < 3 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0) return std::nullopt;
    for (std::size_t b = 0; b < bytes; ++b)
      out += static_cast<char>((group >> (16 - 8 * b)) & 0xff);
  }
  return out;
}

}  // namespace vantrel::platform
