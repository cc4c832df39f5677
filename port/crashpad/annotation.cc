/*
 * Keeps the lock-free, push-only list of annotations that a crash handler reads. Register
 * publishes the list through CrashpadInfo, Get finds it, and Add claims an annotation by its flag
 * before pushing it at the head.
 */
#include "port/crashpad/annotation.h"

#include "port/crashpad/crashpad_info.h"

namespace crashpad {
namespace {

constexpr uint16_t kLinked = 1;

// The process's own list; constant-initialized, never destroyed.
AnnotationList g_process_list;

}  // namespace

void Annotation::SetSize(uint32_t size) {
  if (size > kValueMaxSize) size = kValueMaxSize;
  // Release order makes value bytes written earlier visible to a reader that acquires this size.
  __atomic_store_n(&size_, size, __ATOMIC_RELEASE);
}

bool Annotation::is_linked() const {
  return (__atomic_load_n(&flags_, __ATOMIC_ACQUIRE) & kLinked) != 0;
}

void LinkIntoProcessList(Annotation* annotation) {
  if (annotation->is_linked()) return;
  AnnotationList* list = AnnotationList::Get();
  if (list != nullptr) list->Add(annotation);
}

AnnotationList* AnnotationList::Get() {
  return CrashpadInfo::GetCrashpadInfo()->annotations_list();
}

AnnotationList* AnnotationList::Register() {
  CrashpadInfo* info = CrashpadInfo::GetCrashpadInfo();
  AnnotationList* list = info->annotations_list();
  if (list == nullptr) {
    info->set_annotations_list(&g_process_list);
    list = &g_process_list;
  }
  return list;
}

bool AnnotationList::Add(Annotation* annotation) {
  if (annotation == nullptr) return false;
  // Setting the flag atomically lets one of several racing callers go on, so link_node_ has a
  // single writer.
  uint16_t old = __atomic_fetch_or(&annotation->flags_, kLinked,
                                   __ATOMIC_ACQ_REL);
  if ((old & kLinked) != 0) return false;
  Annotation* head = __atomic_load_n(&head_, __ATOMIC_ACQUIRE);
  do {
    // A failed exchange reloads head, so the link is set again before each try.
    annotation->link_node_ = head;
  } while (!__atomic_compare_exchange_n(&head_, &head, annotation,
                                        /*weak=*/true, __ATOMIC_RELEASE,
                                        __ATOMIC_ACQUIRE));
  return true;
}

Annotation* AnnotationList::head() const {
  return __atomic_load_n(&head_, __ATOMIC_ACQUIRE);
}

}  // namespace crashpad
