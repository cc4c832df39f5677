// A 128-bit identifier (client ids, report ids) with its 36-character text
// form "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x".
#ifndef PORT_CRASHPAD_UUID_H_
#define PORT_CRASHPAD_UUID_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace crashpad {

// Plain 16-byte value (trivially copyable, fixed layout): safe to put in
// messages and files. Starts as all zeros.
struct UUID {
  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {0, 0};
  uint8_t data_5[6] = {0, 0, 0, 0, 0, 0};

  void InitializeToZero();
  // The 16 bytes in text order (data_1..data_3 big-endian).
  void InitializeFromBytes(const uint8_t bytes[16]);
  // Strict: exactly 36 characters, '-' at 8, 13, 18, 23, hex digits
  // elsewhere (either case). False leaves the value unchanged.
  bool InitializeFromString(std::string_view text);
  // A random (version 4) id from the kernel's random source. False when no
  // random bytes could be read; the value is then unchanged.
  bool InitializeWithNew();

  bool IsZero() const;
  // Lower-case text form, 36 characters.
  std::string ToString() const;

  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const { return !(*this == other); }
  bool operator<(const UUID& other) const;
};

static_assert(sizeof(UUID) == 16, "UUID is 16 bytes");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_UUID_H_
