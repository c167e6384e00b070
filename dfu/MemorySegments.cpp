#include "MemorySegments.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "support/Trace.h"

namespace {

// Field widths for sscanf: the interface name of a real device is a few dozen
// characters; longer names or type fields are cut, never written past a buffer.
constexpr size_t kNameBuffer = 256;
constexpr size_t kTypeBuffer = 64;

constexpr unsigned long long kAddressSpace = 1ull << 32;

}  // namespace

int add_segment(memsegment** list, memsegment segment) {
  auto* copy = new memsegment(segment);
  copy->next = nullptr;
  if (*list == nullptr) {
    *list = copy;
    return 0;
  }
  memsegment* last = *list;
  while (last->next) last = last->next;
  last->next = copy;
  return 0;
}

memsegment* find_segment(memsegment* list, unsigned address) {
  for (memsegment* s = list; s; s = s->next)
    if (s->start <= address && address <= s->end) return s;
  return nullptr;
}

void free_segment_list(memsegment* list) {
  while (list) {
    memsegment* next = list->next;
    delete list;
    list = next;
  }
}

memsegment* parse_memory_layout(const char* intf_desc) {
  char name[kNameBuffer] = {};
  int scanned = 0;
  const int ret = std::sscanf(intf_desc, "@%255[^/]%n", name, &scanned);
  if (ret < 1) {
    Trace::print("Could not read name, sscanf returned %d\n", ret);
    return nullptr;
  }
  Trace::print("DfuSe interface name: \"%s\"\n", name);
  const bool deviceFeature = std::strcmp(name, "Device Feature") == 0;

  memsegment* list = nullptr;
  const char* p = intf_desc + scanned;
  unsigned address = 0;
  int count = 0;
  for (;;) {
    // %n is reached only when the whole "/0x<address>/" was read; an address
    // without its closing "/" ends the layout rather than leaving p where it
    // is (which would read the same address for ever).
    count = 0;
    if (std::sscanf(p, "/0x%x/%n", &address, &count) != 1 || count == 0) break;
    p += count;
    unsigned long long current = address;
    int segment = 0;
    for (;;) {
      int pages = 0, size = 0;
      char multiplier = 0;
      char typeText[kTypeBuffer] = {};
      count = 0;
      const int fields = std::sscanf(p, "%d*%d%c%63[^,/]%n", &pages, &size, &multiplier, typeText, &count);
      if (fields < 3) break;
      if (fields == 3) {
        // %n is not reached when the optional fourth field is missing.
        std::sscanf(p, "%*d*%*d%*c%n", &count);
      }
      p += count;
      ++segment;
      char type = 0;
      bool skip = false;
      if (fields == 4) {
        if (std::strlen(typeText) == 1 && typeText[0] != '/') {
          type = typeText[0];
        } else {
          Trace::print("Parsing type identifier '%s' failed for segment %i\n", typeText, segment);
          skip = true;
        }
      }
      if (deviceFeature) type = 'e';
      unsigned long long pageSize = static_cast<unsigned>(size);
      switch (multiplier) {
        case 'B': break;
        case 'K': pageSize *= 1024; break;
        case 'M': pageSize *= 1024 * 1024; break;
        case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g':
          if (!type) {
            Trace::print("Non-valid multiplier '%c', interpreted as type identifier instead\n", multiplier);
            type = multiplier;
            break;
          }
          [[fallthrough]];
        default:
          Trace::print("Non-valid multiplier '%c', assuming bytes\n", multiplier);
      }
      if (!skip && !type) {
        Trace::print("No valid type for segment %d\n", segment);
        skip = true;
      }
      // A page count or size that is negative, zero or runs past 4 GiB would
      // give a segment that wraps round; such a segment is not believed.
      const unsigned long long length = pages > 0 && size > 0 ? static_cast<unsigned long long>(pages) * pageSize : 0;
      if (!skip && (length == 0 || current + length > kAddressSpace || pageSize > 0x7FFFFFFF)) {
        Trace::print("Segment %d (%d pages of %llu bytes at 0x%08llx) does not fit the address space, skipped\n",
                     segment, pages, pageSize, current);
        skip = true;
      }
      if (!skip) {
        memsegment s;
        s.start = static_cast<unsigned>(current);
        s.end = static_cast<unsigned>(current + length - 1);
        s.pagesize = static_cast<int>(pageSize);
        s.memtype = type & 7;
        add_segment(&list, s);
      }
      current += length;
      if (*p != ',') break;
      ++p;
    }
  }
  return list;
}
