/*
 * Creates, parses, prints and orders 128-bit identifiers. Text and random input are first gathered
 * in a local array of 16 bytes and then go through InitializeFromBytes, so a failed attempt leaves
 * the object as it was. Comparison goes the other way, turning both values back into big-endian
 * bytes, which makes the result independent of the host's byte order.
 */
#include "port/crashpad/uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "port/crashpad/base/file_io.h"

namespace crashpad {
namespace {

// Gives 0 to 15, or -1 for anything else, including '-'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exact inverse of InitializeFromBytes: data_1 = 0x0123abcd becomes 01 23 ab cd.
void ToBytes(const UUID& uuid, uint8_t bytes[16]) {
  bytes[0] = static_cast<uint8_t>(uuid.data_1 >> 24);
  bytes[1] = static_cast<uint8_t>(uuid.data_1 >> 16);
  bytes[2] = static_cast<uint8_t>(uuid.data_1 >> 8);
  bytes[3] = static_cast<uint8_t>(uuid.data_1);
  bytes[4] = static_cast<uint8_t>(uuid.data_2 >> 8);
  bytes[5] = static_cast<uint8_t>(uuid.data_2);
  bytes[6] = static_cast<uint8_t>(uuid.data_3 >> 8);
  bytes[7] = static_cast<uint8_t>(uuid.data_3);
  memcpy(bytes + 8, uuid.data_4, 2);
  memcpy(bytes + 10, uuid.data_5, 6);
}

bool ReadRandom(uint8_t* out, size_t size) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // there. An error ends it, and the device file then fills the whole buffer from the start.
  while (done < size) {
    ssize_t n = file_io::RetryOnEintr(
        [&] { return getrandom(out + done, size - done, 0); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  int fd = file_io::Open("/dev/urandom", O_RDONLY);
  if (fd < 0) return false;
  bool ok = file_io::ReadFully(fd, out, size);
  close(fd);
  return ok;
}

}  // namespace

void UUID::InitializeToZero() { *this = UUID(); }

void UUID::InitializeFromBytes(const uint8_t bytes[16]) {
  // Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of int.
  data_1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
           (uint32_t{bytes[2]} << 8) | bytes[3];
  data_2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  data_3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  memcpy(data_4, bytes + 8, 2);
  memcpy(data_5, bytes + 10, 6);
}

bool UUID::InitializeFromString(std::string_view text) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // Reading i + 1 stays in bounds: each group has an even number of digits, so the last pair is
    // at 34 and 35. The 32 digits fill exactly 16 bytes.
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  InitializeFromBytes(bytes);
  return true;
}

bool UUID::InitializeWithNew() {
  uint8_t bytes[16];
  if (!ReadRandom(bytes, sizeof(bytes))) return false;
  // Byte 6 is the high byte of data_3; 0xa7 becomes 0x47.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are replaced, with binary 10; 0xe5 becomes 0xa5.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122
  InitializeFromBytes(bytes);
  return true;
}

bool UUID::IsZero() const { return *this == UUID(); }

std::string UUID::ToString() const {
  // 36 characters and the terminating null.
  char text[37];
  snprintf(text, sizeof(text),
           "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data_1, data_2,
           data_3, data_4[0], data_4[1], data_5[0], data_5[1], data_5[2],
           data_5[3], data_5[4], data_5[5]);
  return std::string(text, 36);
}

bool UUID::operator==(const UUID& other) const {
  uint8_t a[16], b[16];
  ToBytes(*this, a);
  ToBytes(other, b);
  return memcmp(a, b, 16) == 0;
}

bool UUID::operator<(const UUID& other) const {
  uint8_t a[16], b[16];
  ToBytes(*this, a);
  ToBytes(other, b);
  // memcmp compares unsigned bytes from the first on, so the order equals that of the lower-case
  // text forms.
  return memcmp(a, b, 16) < 0;
}

}  // namespace crashpad
