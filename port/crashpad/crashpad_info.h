// The process information block: one static object per process, placed in
// the ELF section "CPADinfo", through which a handler process finds the
// structures this process publishes for its crash reports. Its address is
// what a client hands to the handler when it registers.
//
// Layout read from another process (x86-64, little-endian), 48 bytes:
//   +0  u32 signature  kSignature ('CPad' read as a little-endian u32)
//   +4  u32 size       sizeof(CrashpadInfo)
//   +8  u32 version    kVersion
//   +12 u32 reserved   0
//   +16 u64 address of the SimpleAddressRangeBag of extra memory ranges, or 0
//   +24 u64 address of the SimpleStringDictionary of simple annotations, or 0
//   +32 u64 address of the AnnotationList, or 0
//   +40 u64 reserved   0
// A reader must check signature, size and version and treat everything the
// pointers lead to as untrusted.
#ifndef PORT_CRASHPAD_CRASHPAD_INFO_H_
#define PORT_CRASHPAD_CRASHPAD_INFO_H_

#include <stddef.h>
#include <stdint.h>

#include "port/crashpad/annotation.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"

namespace crashpad {

class CrashpadInfo {
 public:
  static constexpr uint32_t kSignature = 0x64615043;  // "CPad" in memory
  static constexpr uint32_t kVersion = 1;

  // The block as a reader in another process sees it: the same bytes as
  // this object, with the addresses as plain numbers.
  struct Layout {
    uint32_t signature;
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
    uint64_t extra_memory_ranges;
    uint64_t simple_annotations;
    uint64_t annotations_list;
    uint64_t reserved_2;
  };

  // The process's block (never null).
  static CrashpadInfo* GetCrashpadInfo();

  constexpr CrashpadInfo()
      : signature_(kSignature),
        size_(sizeof(CrashpadInfo)),
        version_(kVersion),
        reserved_(0),
        extra_memory_ranges_(nullptr),
        simple_annotations_(nullptr),
        annotations_list_(nullptr),
        reserved_2_(0) {}
  CrashpadInfo(const CrashpadInfo&) = delete;
  CrashpadInfo& operator=(const CrashpadInfo&) = delete;

  // Publish (or, with nullptr, withdraw) a structure. The object must stay
  // valid while published. Each store is one aligned 8-byte write, so a
  // reader never sees half a pointer.
  void set_extra_memory_ranges(SimpleAddressRangeBag* ranges);
  void set_simple_annotations(SimpleStringDictionary* annotations);
  void set_annotations_list(AnnotationList* list);

  SimpleAddressRangeBag* extra_memory_ranges() const;
  SimpleStringDictionary* simple_annotations() const;
  AnnotationList* annotations_list() const;

  uint32_t signature() const { return signature_; }
  uint32_t size() const { return size_; }
  uint32_t version() const { return version_; }

 private:
  uint32_t signature_;
  uint32_t size_;
  uint32_t version_;
  uint32_t reserved_;
  SimpleAddressRangeBag* extra_memory_ranges_;
  SimpleStringDictionary* simple_annotations_;
  AnnotationList* annotations_list_;
  uint64_t reserved_2_;

  // Layout is this object's layout, field by field.
  static constexpr bool LayoutMatches() {
    static_assert(sizeof(Layout) == 48, "fixed layout");
    static_assert(offsetof(CrashpadInfo, signature_) ==
                      offsetof(Layout, signature), "layout");
    static_assert(offsetof(CrashpadInfo, size_) == offsetof(Layout, size),
                  "layout");
    static_assert(offsetof(CrashpadInfo, version_) ==
                      offsetof(Layout, version), "layout");
    static_assert(offsetof(CrashpadInfo, extra_memory_ranges_) ==
                      offsetof(Layout, extra_memory_ranges), "layout");
    static_assert(offsetof(CrashpadInfo, simple_annotations_) ==
                      offsetof(Layout, simple_annotations), "layout");
    static_assert(offsetof(CrashpadInfo, annotations_list_) ==
                      offsetof(Layout, annotations_list), "layout");
    static_assert(offsetof(CrashpadInfo, reserved_2_) ==
                      offsetof(Layout, reserved_2), "layout");
    return true;
  }
};

static_assert(sizeof(CrashpadInfo) == sizeof(CrashpadInfo::Layout),
              "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_CRASHPAD_INFO_H_
