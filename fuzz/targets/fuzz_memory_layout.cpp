// The memory layout a DfuSe device announces in the name of its DFU
// interface's alternate setting ("@Internal Flash /0x08000000/04*016Kg,...").
//
// Input: the name as the USB string descriptor gives it (up to its first NUL).
#include "FuzzSupport.h"
#include "MemorySegments.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = fuzz::text(data, size);
  memsegment* list = parse_memory_layout(name.c_str());
  if (name.empty() || name[0] != '@') FUZZ_CHECK(list == nullptr);
  for (memsegment* s = list; s; s = s->next) {
    // Whole pages inside the 32-bit address space, no wrap-round.
    FUZZ_CHECK(s->start <= s->end);
    FUZZ_CHECK(s->pagesize > 0);
    const unsigned long long length = static_cast<unsigned long long>(s->end) - s->start + 1;
    FUZZ_CHECK(length % static_cast<unsigned long long>(s->pagesize) == 0);
    FUZZ_CHECK(s->memtype >= 0 && s->memtype <= 7);
    // A segment is found by its first and last address (an earlier one may
    // overlap it and be found instead, but never one that does not hold it).
    const memsegment* first = find_segment(list, s->start);
    const memsegment* last = find_segment(list, s->end);
    FUZZ_CHECK(first && first->start <= s->start && s->start <= first->end);
    FUZZ_CHECK(last && last->start <= s->end && s->end <= last->end);
  }
  free_segment_list(list);
  return 0;
}
