/*
 * Turns bytes into unpadded base64 text and back. The encoding calls share one routine and differ
 * only in the alphabet they pass; the decoding calls likewise share one, driven by a reverse table
 * built from that alphabet at compile time. Nothing is mutable between calls, and a decoding
 * failure comes back as an error that names a byte offset.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace zv {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  // Zero is the digit value of 'A', so characters outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

std::string Encode(std::string_view data, std::string_view alphabet) {
  std::string out;
  // Exact unpadded length, rounded up: 1 byte gives 6/3 = 2 characters, 2 give 3, 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const DecodeTable& table) {
  // One leftover character carries 6 bits, too few for a byte. Empty text passes and decodes to an
  // empty string.
  if (text.size() % 4 == 1) {
    return Errorf("illegal base64 data at input byte {}", text.size() - 1);
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Old bits fall off the top harmlessly, since at most 12 low bits are pending. "TQ" gives 19
    // << 6 | 16 = 1232; shifting by 4 yields 77, 'M', and the four bits left are zero.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The bits left over must be zero; otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Errorf("illegal base64 data at input byte {}", text.size() - 1);
  }
  return out;
}

}  // namespace

std::string EncodeBase64Std(std::string_view data) { return Encode(data, kStdAlphabet); }
std::string EncodeBase64URL(std::string_view data) { return Encode(data, kURLAlphabet); }
Result<std::string> DecodeBase64Std(std::string_view text) { return Decode(text, kStdTable); }
Result<std::string> DecodeBase64URL(std::string_view text) { return Decode(text, kURLTable); }

}  // namespace zv
