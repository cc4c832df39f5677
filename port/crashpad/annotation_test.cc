// The structures a handler reads out of this process: dictionary, range bag,
// string annotations and the process information block.
#include <stddef.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "port/crashpad/annotation.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"

extern "C" {
// The linker defines __start_ and __stop_ symbols around a section whose name is a valid C
// identifier. The stop symbol lies one past the section's last byte.
extern char __start_CPADinfo[];
extern char __stop_CPADinfo[];
}

namespace crashpad {
namespace {

std::string Value(const SimpleStringDictionary& d, const std::string& key) {
  const char* v = d.GetValueForKey(key);
  return v ? std::string(v) : std::string("<none>");
}

TEST(SimpleStringDictionaryTest, FillUpdateAndLimits) {
  SimpleStringDictionary d;
  // Keys k0 to k63 take all 64 entries, which sets up the full case below.
  for (int i = 0; i < 64; ++i) d.SetKeyValue("k" + std::to_string(i), "v");
  EXPECT_EQ(d.GetCount(), 64u);
  d.SetKeyValue("k64", "dropped");     // full: dropped silently
  d.SetKeyValue("k7", "updated");      // an existing key still changes
  EXPECT_EQ(d.GetCount(), 64u);
  EXPECT_EQ(Value(d, "k64"), "<none>");
  EXPECT_EQ(Value(d, "k7"), "updated");
  d.SetKeyValue("k7", "");             // empty value stays an entry
  EXPECT_EQ(Value(d, "k7"), "");
  EXPECT_EQ(d.GetCount(), 64u);

  SimpleStringDictionary e;
  e.SetKeyValue("", "ignored");
  EXPECT_EQ(e.GetCount(), 0u);
  const std::string long_value(300, 'v');
  // The value is cut from 300 to 255 bytes, which leaves index 255 of the field for the terminator
  // checked in the loop below.
  e.SetKeyValue("key", long_value);
  EXPECT_EQ(Value(e, "key"), long_value.substr(0, 255));
  // A 300-byte key never equals its stored 255-byte form: a new entry each time.
  const std::string long_key(300, 'k');
  e.SetKeyValue(long_key, "1");
  e.SetKeyValue(long_key, "2");
  EXPECT_EQ(e.GetCount(), 3u);
  EXPECT_EQ(Value(e, long_key.substr(0, 255)), "1");  // first of the two

  // The walk should give "key" and the two entries made from the long key, then null.
  SimpleStringDictionary::Iterator it(e);
  int active = 0;
  while (const SimpleStringDictionary::Entry* entry = it.Next()) {
    EXPECT_EQ(entry->key[255], '\0');
    EXPECT_EQ(entry->value[255], '\0');
    ++active;
  }
  EXPECT_EQ(active, 3);
  e.RemoveKey("key");
  EXPECT_EQ(e.GetCount(), 2u);
}

TEST(SimpleAddressRangeBagTest, InsertRemoveAndLimits) {
  SimpleAddressRangeBag bag;
  char buffer[16];
  EXPECT_FALSE(bag.Insert(nullptr, 0));  // (0, 0) would look free
  EXPECT_FALSE(bag.Remove(nullptr, 0));
  EXPECT_TRUE(bag.Insert(buffer, sizeof(buffer)));
  EXPECT_TRUE(bag.Insert(buffer, sizeof(buffer)));  // duplicates take two
  EXPECT_EQ(bag.GetCount(), 2u);
  // Each call frees one entry, so two inserts of the same range need two removes and the third
  // finds nothing.
  EXPECT_TRUE(bag.Remove(buffer, sizeof(buffer)));
  EXPECT_TRUE(bag.Remove(buffer, sizeof(buffer)));
  EXPECT_FALSE(bag.Remove(buffer, sizeof(buffer)));
  EXPECT_FALSE(bag.Remove(buffer, 8));  // only an equal pair matches

  // The bag is empty again here, so this range should come first in the iteration below.
  EXPECT_TRUE(bag.Insert(nullptr, 4));  // base 0 with a size is a range
  // 63 one-byte ranges join the one above to make 64. The bases repeat because of i % 16, which is
  // fine as duplicates are kept.
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(bag.Insert(buffer + i % 16, 1));
  EXPECT_FALSE(bag.Insert(buffer, 1));  // the 65th
  SimpleAddressRangeBag::Iterator it(bag);
  const SimpleAddressRangeBag::Entry* first = it.Next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->base, 0u);
  EXPECT_EQ(first->size, 4u);
}

TEST(StringAnnotationTest, SetCutsZeroFillsAndLinksOnce) {
  // Static because the list links the object itself and the test leaves it linked, so it must
  // outlive this function.
  static StringAnnotation<16384> annotation("exception_info");
  CrashpadInfo* info = CrashpadInfo::GetCrashpadInfo();
  // Before a list is published Set links nothing.
  AnnotationList* saved = info->annotations_list();
  info->set_annotations_list(nullptr);
  annotation.Set("early");
  EXPECT_FALSE(annotation.is_linked());

  AnnotationList* list = AnnotationList::Register();
  ASSERT_NE(list, nullptr);
  // A second Register must return the published list, as a new one would lose the annotations
  // already linked.
  EXPECT_EQ(AnnotationList::Register(), list);
  EXPECT_EQ(AnnotationList::Get(), list);

  annotation.Set(std::string(20000, 'a'));
  EXPECT_EQ(annotation.size(), 16384u);
  EXPECT_EQ(annotation.value_string(), std::string(16384, 'a'));
  // Follows a value that filled the buffer, so bytes 10 to 16383 would still hold 'a' if Set did
  // not clear the tail.
  annotation.Set("0123456789");
  EXPECT_EQ(annotation.size(), 10u);
  const char* bytes = static_cast<const char*>(annotation.value());
  EXPECT_EQ(std::string(bytes, 10), "0123456789");
  for (size_t i = 10; i < 16384; ++i) ASSERT_EQ(bytes[i], '\0') << i;

  // Set has run twice since the list was published, yet the walk must meet the annotation once.
  int seen = 0;
  for (Annotation* a = list->head(); a != nullptr; a = a->link_node()) {
    if (a == &annotation) ++seen;
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(annotation.type(), Annotation::Type::kString);
  EXPECT_STREQ(annotation.name(), "exception_info");
  EXPECT_FALSE(list->Add(&annotation));  // never linked twice
  // With no earlier list to put back, the new one stays published.
  info->set_annotations_list(saved ? saved : list);
}

TEST(CrashpadInfoTest, PublishedBlockInItsSectionWithFixedLayout) {
  CrashpadInfo* info = CrashpadInfo::GetCrashpadInfo();
  char* p = reinterpret_cast<char*>(info);
  EXPECT_GE(p, __start_CPADinfo);
  // Equality is allowed because both sides are one-past-the-end addresses.
  EXPECT_LE(p + sizeof(CrashpadInfo), __stop_CPADinfo);

  uint32_t header[3];
  // Copies the first 12 bytes as three 32-bit words: signature, size and version. Reading raw
  // bytes checks the layout itself and not just the accessors.
  memcpy(header, p, sizeof(header));
  EXPECT_EQ(header[0], CrashpadInfo::kSignature);
  EXPECT_EQ(memcmp(p, "CPad", 4), 0);
  EXPECT_EQ(header[1], sizeof(CrashpadInfo));
  EXPECT_EQ(header[2], CrashpadInfo::kVersion);

  // Both objects are locals whose raw addresses go into the process-wide block, so they must be
  // withdrawn before the test returns.
  SimpleAddressRangeBag bag;
  SimpleStringDictionary dictionary;
  info->set_extra_memory_ranges(&bag);
  info->set_simple_annotations(&dictionary);
  uint64_t words[2];
  // The two pointers are read as 64-bit words at offsets 16 and 24.
  memcpy(words, p + 16, sizeof(words));
  EXPECT_EQ(words[0], reinterpret_cast<uintptr_t>(&bag));
  EXPECT_EQ(words[1], reinterpret_cast<uintptr_t>(&dictionary));
  info->set_extra_memory_ranges(nullptr);  // withdrawn
  info->set_simple_annotations(nullptr);
  memcpy(words, p + 16, sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
}

}  // namespace
}  // namespace crashpad
