#pragma once

#include <cstdint>

// The memory of a DfuSe device as it announces it in the name of its DFU
// interface's alternate setting:
//   "@" name { "/0x" start-address "/" count "*" page-size multiplier type {"," ...} }
// for example "@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg".
// Multiplier: B bytes, K 1024, M 1048576. Type letter a..g, its low three
// bits: 1 readable, 2 erasable, 4 writable.

constexpr int DFUSE_READABLE = 1;
constexpr int DFUSE_ERASABLE = 2;
constexpr int DFUSE_WRITEABLE = 4;

// One run of equal pages; end is inclusive.
struct memsegment {
  unsigned start = 0;
  unsigned end = 0;
  int pagesize = 0;
  int memtype = 0;
  memsegment* next = nullptr;
};

// The segments in the order parsed (possibly none), or nullptr when the name
// cannot be read at all. Warnings go to the trace.
memsegment* parse_memory_layout(const char* name);

// Appends a copy of segment; 0 on success.
int add_segment(memsegment** list, memsegment segment);
// The first segment with start <= address <= end, or nullptr.
memsegment* find_segment(memsegment* list, unsigned address);
void free_segment_list(memsegment* list);
