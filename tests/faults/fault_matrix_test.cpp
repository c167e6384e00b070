// The fault matrix over MIDI: for each way firmware reaches a pedal (user
// code of family 0x17, boot code of family 0x13, the boot control of family
// 0x12) and each fault, what `velorin-update update` reports, what the pedal
// holds afterwards, and that the same command brings it to the latest
// firmware once the fault is gone.
#include <map>
#include <tuple>

#include "FaultMatrix.h"

namespace fault_matrix {
namespace {

using namespace std::chrono_literals;

const Way kWays[] = {
    {"UserCode17", "type=HOXA esn=17171717171717", "HOXA", "1.20", "1.30"},
    {"BootCode13", "type=Kesmet esn=13131313131313", "Kesmet", "1.25", "1.30"},
    // It runs the code of bank 1; the file writes bank 0.
    {"Family12", "type=Quenda bank=1 esn=12121212121212", "Quenda", "1.20", "1.30"},
};

const Fault kFaults[] = {
    {"NoFault"},
    {"DroppedAcks", Target::Pedal, "drop=0.25 seed=7"},
    {"RefusalStorm", Target::Pedal, "refuse=all:failed"},
    {"VanishesAtFirstMessage", Target::Pedal, "vanishfw=1"},
    {"VanishesHalfway", Target::Pedal, "vanishfw=%half"},
    {"VanishesAfterLastMessage", Target::Pedal, "vanishfw=%last"},
    {"NeverReturnsFromReset", Target::Pedal, "noreturn=1"},
    {"IgnoresLoaderSelection", Target::Pedal, "ignoreloader=1"},
    {"GarbageReplies", Target::Pedal, "garbage=0.3 seed=5"},
    {"RepositoryFailsMidway", Target::Repository},
};

class FaultMatrix : public FaultMatrixBed, public ::testing::WithParamInterface<std::tuple<Way, Fault>> {};

TEST_P(FaultMatrix, NoFalseSuccessAndASecondRunRecovers) {
  const auto& [way, fault] = GetParam();
  publishFor(way);
  startPedals({pedalText(way, fault)});
  if (fault.target == Target::Repository) breakRepository();

  const CliRun first = update(0);
  const PedalState after = state(0);
  report(std::string(way.name) + " x " + fault.name + ": exit " + std::to_string(first.status) + " (" +
         (first.row.is_object() ? first.row.value("result", "?") : "no row") + ", " + first.seconds + " s), pedal " +
         after.describe() + "; reason: " + (first.row.is_object() ? first.row.value("reason", "") : first.err));
  EXPECT_FALSE(first.hung) << first.err;
  EXPECT_NE(first.status, 128 + SIGSEGV) << first.err;
  EXPECT_NE(first.status, 128 + SIGABRT) << first.err;
  expectNoFalseSuccess(first, after, way);

  // Plugged in again, the fault gone: the same command finishes the job.
  mendRepository();
  powerCycle(0);
  const CliRun second = update(0);
  const PedalState recovered = state(0);
  report(std::string(way.name) + " x " + fault.name + ": second run exit " + std::to_string(second.status) + " (" +
         second.seconds + " s), pedal " + recovered.describe());
  EXPECT_FALSE(second.hung) << second.err;
  EXPECT_TRUE(second.status == 0 || second.status == 6) << second.out << second.err;
  EXPECT_EQ(recovered.mode, PedalSim::Mode::User);
  EXPECT_TRUE(recovered.userValid);
  EXPECT_EQ(recovered.version, way.latest) << second.out << second.err;
}

INSTANTIATE_TEST_SUITE_P(Midi, FaultMatrix, ::testing::Combine(::testing::ValuesIn(kWays), ::testing::ValuesIn(kFaults)),
                         [](const auto& cell) {
                           return std::string(std::get<0>(cell.param).name) + "_" + std::get<1>(cell.param).name;
                         });

}  // namespace
}  // namespace fault_matrix
