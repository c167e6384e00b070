// The fault matrix of pedal 1304, whose update renews its USB DFU loader
// first: MIDI on the test JACK server, the loader on the emulated USB bus of
// this process (the program runs under the umockdev preload library, and so
// does `velorin-update`, which inherits it). Each cell: one fault in the
// loader, the pedal or the repository; `velorin-update update` once; then the
// fault gone and the same command again.
#include <memory>

#include "DfuProtocol.h"
#include "FaultMatrix.h"
#include "PedalDfuLink.h"

namespace fault_matrix {
namespace {

const Way kBrenno{"Dfu1304", "type=1304 boot=1.10 esn=13041304130413", "1304", "1.20", "1.30", true};

struct DfuFault {
  Fault fault;
  std::function<void(DfuEmu::DfuLoader&)> loader;  // set before the update; cleared before the second run
};

const DfuFault kFaults[] = {
    {{"NoFault"}, nullptr},
    {{"WriteFailsAfterErasing", Target::Loader},
     [](DfuEmu::DfuLoader& l) {
       l.faults().errorAt = 0x08004000;
       l.faults().errorStatus = DFU_STATUS_errWRITE;
     }},
    {{"StalledStatusRequests", Target::Loader}, [](DfuEmu::DfuLoader& l) { l.faults().stallStatusAfterCommand = 2; }},
    {{"LoaderBusyForEver", Target::Loader}, [](DfuEmu::DfuLoader& l) { l.faults().stuckBusyPolls = 150; }},
    // The loader gone from the bus after the first block of its image, halfway
    // and after the last block (20,000 bytes go in 10 blocks of 2 KiB).
    {{"LoaderGoneAfterFirstBlock", Target::Loader}, [](DfuEmu::DfuLoader& l) { l.faults().goneAfterWrites = 1; }},
    {{"LoaderGoneHalfway", Target::Loader}, [](DfuEmu::DfuLoader& l) { l.faults().goneAfterWrites = 5; }},
    {{"LoaderGoneAfterLastBlock", Target::Loader}, [](DfuEmu::DfuLoader& l) { l.faults().goneAfterWrites = 10; }},
    {{"NeverReturnsFromReset", Target::Pedal, "noreturn=1"}, nullptr},
    {{"IgnoresLoaderSelection", Target::Pedal, "ignoreloader=1"}, nullptr},
    {{"RepositoryFailsMidway", Target::Repository}, nullptr},
};

void PrintTo(const DfuFault& f, std::ostream* os) { *os << f.fault.name; }

class FaultMatrixDfu : public FaultMatrixBed, public ::testing::WithParamInterface<DfuFault> {
 protected:
  void TearDown() override {
    link_.reset();
    FaultMatrixBed::TearDown();
  }
  std::unique_ptr<DfuEmu::PedalDfuLink> link_;
};

TEST_P(FaultMatrixDfu, NoFalseSuccessAndASecondRunRecovers) {
  const DfuFault& cell = GetParam();
  const Way& way = kBrenno;
  publishFor(way);
  startPedals({pedalText(way, cell.fault)});
  link_ = std::make_unique<DfuEmu::PedalDfuLink>(host(), 0);
  setenv("UMOCKDEV_DIR", link_->umockdevDir().c_str(), 1);
  if (cell.fault.target == Target::Repository) breakRepository(true);
  if (cell.loader) link_->bed().with(cell.loader);
  const CliRun first = update(0);
  const PedalState after = state(0);
  uint64_t blocks = 0;
  link_->bed().with([&blocks](DfuEmu::DfuLoader& l) { blocks = l.counters().writes; });
  report(std::string(way.name) + " x " + cell.fault.name + ": exit " + std::to_string(first.status) + " (" +
         (first.row.is_object() ? first.row.value("result", "?") : "no row") + ", " + first.seconds + " s), pedal " +
         after.describe() + ", loader wrote " + std::to_string(blocks) +
         " blocks; reason: " + (first.row.is_object() ? first.row.value("reason", "") : first.err));
  EXPECT_FALSE(first.hung) << first.err;
  EXPECT_LT(first.status, 128) << first.err;
  expectNoFalseSuccess(first, after, way);

  mendRepository();
  link_->bed().with([](DfuEmu::DfuLoader& l) {
    l.faults() = DfuEmu::LoaderFaults{};
    if (l.mode() == DfuEmu::Mode::Gone) l.reenumerate();  // plugged in again
  });
  powerCycle(0);
  const CliRun second = update(0);
  const PedalState recovered = state(0);
  report(std::string(way.name) + " x " + cell.fault.name + ": second run exit " + std::to_string(second.status) +
         " (" + second.seconds + " s), pedal " + recovered.describe());
  EXPECT_FALSE(second.hung) << second.err;
  EXPECT_TRUE(second.status == 0 || second.status == 6) << second.out << second.err;
  EXPECT_EQ(recovered.mode, PedalSim::Mode::User);
  EXPECT_TRUE(recovered.userValid);
  EXPECT_EQ(recovered.version, way.latest) << second.out << second.err;
  EXPECT_EQ(pedalNow(0).boot.minor, 25) << "the loader was renewed";
}

INSTANTIATE_TEST_SUITE_P(Usb, FaultMatrixDfu, ::testing::ValuesIn(kFaults),
                         [](const auto& cell) { return std::string(cell.param.fault.name); });

}  // namespace
}  // namespace fault_matrix
