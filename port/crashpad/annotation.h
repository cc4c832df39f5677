// Named annotations that a handler process reads out of this process's
// memory at a crash, linked into the process's annotation list.
//
// Layout read from another process (x86-64, little-endian):
//   AnnotationList (8 bytes):  +0 u64 address of the first Annotation, 0 = none
//   Annotation (32 bytes):     +0  u64 address of the next Annotation, 0 = last
//                              +8  u64 address of the NUL-terminated name
//                              +16 u64 address of the value bytes
//                              +24 u32 size: valid bytes of the value
//                              +28 u16 type (Annotation::Type)
//                              +30 u16 flags (bit 0: linked into a list)
// Annotations are only ever added, never unlinked, so a walk from the head
// ends at a null link; a reader in another process must still bound the walk
// (it may see a torn or hostile list), the name (kNameMaxLength) and the size
// (kValueMaxSize).
#ifndef PORT_CRASHPAD_ANNOTATION_H_
#define PORT_CRASHPAD_ANNOTATION_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace crashpad {

class AnnotationList;

class Annotation {
 public:
  enum class Type : uint16_t {
    kInvalid = 0,
    kString = 1,  // value: size bytes of UTF-8 text, not NUL-terminated
  };
  static constexpr size_t kNameMaxLength = 256;
  static constexpr size_t kValueMaxSize = 16384;

  // An annotation as a reader in another process sees it: the same bytes as
  // this object, with the addresses as plain numbers.
  struct Layout {
    uint64_t link_node;
    uint64_t name;
    uint64_t value;
    uint32_t size;
    uint16_t type;
    uint16_t flags;
  };

  // `name` and `value` must outlive the annotation (static storage in
  // practice); constant-initialized for static objects.
  constexpr Annotation(Type type, const char name[], void* value)
      : link_node_(nullptr),
        name_(name),
        value_(value),
        size_(0),
        type_(type),
        flags_(0) {}
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  // Marks `size` bytes of the value as valid (clamped to kValueMaxSize).
  void SetSize(uint32_t size);
  void Clear() { SetSize(0); }

  bool is_set() const { return size_ != 0; }
  Type type() const { return type_; }
  const char* name() const { return name_; }
  const void* value() const { return value_; }
  uint32_t size() const { return size_; }
  Annotation* link_node() const { return link_node_; }
  bool is_linked() const;

 private:
  friend class AnnotationList;

  Annotation* link_node_;
  const char* name_;
  void* value_;
  uint32_t size_;
  Type type_;
  uint16_t flags_;

  // Layout is this object's layout, field by field.
  static constexpr bool LayoutMatches() {
    static_assert(sizeof(Layout) == 32, "fixed layout");
    static_assert(offsetof(Annotation, link_node_) ==
                      offsetof(Layout, link_node), "layout");
    static_assert(offsetof(Annotation, name_) == offsetof(Layout, name),
                  "layout");
    static_assert(offsetof(Annotation, value_) == offsetof(Layout, value),
                  "layout");
    static_assert(offsetof(Annotation, size_) == offsetof(Layout, size),
                  "layout");
    static_assert(offsetof(Annotation, type_) == offsetof(Layout, type),
                  "layout");
    static_assert(offsetof(Annotation, flags_) == offsetof(Layout, flags),
                  "layout");
    return true;
  }
};

// Links `annotation` into AnnotationList::Get() when that exists and the
// annotation is not linked yet.
void LinkIntoProcessList(Annotation* annotation);

// A string annotation with a buffer of MaxSize bytes inside the object.
// Set() copies the first min(length, MaxSize) bytes, zero-fills the rest of
// the buffer, sets the size to that count and, the first time the process has
// an annotation list (AnnotationList::Get()), links itself into it.
template <uint32_t MaxSize>
class StringAnnotation : public Annotation {
 public:
  static_assert(MaxSize > 0 && MaxSize <= Annotation::kValueMaxSize, "size");
  static constexpr uint32_t max_size = MaxSize;

  constexpr explicit StringAnnotation(const char name[])
      : Annotation(Type::kString, name, value_), value_() {}

  void Set(std::string_view text) {
    uint32_t n = text.size() < MaxSize ? static_cast<uint32_t>(text.size())
                                       : MaxSize;
    for (uint32_t i = 0; i < n; ++i) value_[i] = text[i];
    for (uint32_t i = n; i < MaxSize; ++i) value_[i] = '\0';
    SetSize(n);
    LinkIntoProcessList(this);
  }

  std::string_view value_string() const {
    return std::string_view(value_, size());
  }

 private:
  char value_[MaxSize];
};

class AnnotationList {
 public:
  // The list as a reader in another process sees it.
  struct Layout {
    uint64_t head;  // address of the first Annotation, 0: none
  };

  constexpr AnnotationList() : head_(nullptr) {}
  AnnotationList(const AnnotationList&) = delete;
  AnnotationList& operator=(const AnnotationList&) = delete;

  // The list published in the process information, or nullptr.
  static AnnotationList* Get();
  // Publishes the process's own list (one static object) in the process
  // information when no list is published yet, and returns the published
  // list. Idempotent.
  static AnnotationList* Register();

  // Links `annotation` in front of the list. Thread-safe (lock-free); an
  // annotation already linked (into any list) is left where it is. Returns
  // whether it was linked by this call.
  bool Add(Annotation* annotation);

  // The first annotation; follow Annotation::link_node() for the rest.
  Annotation* head() const;

 private:
  Annotation* head_;
};

static_assert(sizeof(void*) == 8, "the published layout is 64-bit");
static_assert(sizeof(Annotation) == sizeof(Annotation::Layout), "fixed layout");
static_assert(sizeof(AnnotationList) == sizeof(AnnotationList::Layout),
              "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_ANNOTATION_H_
