// The DFU engine's own cost: a 256 KiB DfuSe download through the real
// libusb against the emulated loader, once with no device busy times (the
// engine, libusb and the emulation alone) and once with the busy times of a
// real part (erase a 16 KiB page 250 ms, larger pages in proportion; write a
// 2 KiB block 5 ms), where the wall time is set against the sum of the busy
// times the device announced. Measured and printed, never asserted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchLine.h"
#include "DfuEngine.h"
#include "DfuSeWriter.h"
#include "UsbLoaderBed.h"
#include "support/Trace.h"

namespace {

constexpr uint32_t kSize = 256 * 1024;
constexpr uint32_t kFlash = 0x08000000;

struct Figures {
  double seconds = 0;
  DfuEmu::LoaderCounters counters;
};

Figures download(const std::string& path, DfuEmu::LoaderConfig config) {
  DfuEmu::UsbLoaderBed bed(config);
  dfu_settings() = dfu_match_settings{};
  const auto start = std::chrono::steady_clock::now();
  const int result = dfu_main(path.c_str());
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result != 0) {
    std::fprintf(stderr, "bench_dfu: the download failed (%d): %s\n", result, dfu_global::lastFailure().text().c_str());
    std::exit(1);
  }
  bed.with([&f](DfuEmu::DfuLoader& l) { f.counters = l.counters(); });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Trace::setSink({});
  std::vector<uint8_t> data(kSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  DfuEmu::TargetSpec target;
  target.elements = {{kFlash, data}};
  DfuEmu::SuffixSpec suffix;
  suffix.idVendor = 0x0483;
  suffix.idProduct = 0xDF11;
  const std::string path = "/tmp/velorin-bench-dfu.dfu";
  DfuEmu::writeBytes(path, DfuEmu::withSuffix(DfuEmu::dfuseContainer({target}), suffix));

  const double kib = kSize / 1024.0;
  double best = 1e9;
  Figures fast;
  for (int i = 0; i < rounds; ++i) {
    fast = download(path, {});
    if (fast.seconds < best) best = fast.seconds;
  }
  std::fprintf(stderr, "256 KiB, bwPollTimeout 0, best of %d: %.1f ms, %.3f ms per KiB, %.1f control transfers per KiB "
              "(%llu in all)\n",
              rounds, best * 1000, best * 1000 / kib, static_cast<double>(fast.counters.controlRequests) / kib,
              static_cast<unsigned long long>(fast.counters.controlRequests));

  DfuEmu::LoaderConfig real;
  real.eraseMsPer16KiB = 250;
  real.writeMsPer2KiB = 5;
  const Figures slow = download(path, real);
  std::fprintf(stderr, "256 KiB, erase 250 ms per 16 KiB, write 5 ms per 2 KiB: %.1f ms wall, %llu ms busy in the device, "
              "ratio %.3f (%llu early status requests)\n",
              slow.seconds * 1000, static_cast<unsigned long long>(slow.counters.busyMs),
              slow.seconds * 1000 / static_cast<double>(slow.counters.busyMs),
              static_cast<unsigned long long>(slow.counters.earlyPolls));
  velorin::bench::Line{"dfu.download", best * 1000, "ms"}
      .with("ms_per_kib", best * 1000 / kib)
      .with("control_per_kib", static_cast<double>(fast.counters.controlRequests) / kib)
      .print();
  // A time against the busy time the device announced: floor / value.
  velorin::bench::Line{"dfu.download_busy_device", slow.seconds * 1000, "ms"}
      .with("floor", static_cast<double>(slow.counters.busyMs))
      .with("ratio", static_cast<double>(slow.counters.busyMs) / (slow.seconds * 1000))
      .print();
  std::remove(path.c_str());
  return 0;
}
