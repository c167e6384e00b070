#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <RtMidi.h>

#include "protocol/DeviceTypes.h"
#include "discovery/DeviceInfo.h"
#include "midi/Port.h"

namespace Updater {

// The reply the scanner daemon is waiting for.
enum class ResponseType : int {
  ESN = 0,       // serial number (F0 00 2B 5E ff pp 21 ...)
  Identity = 1,  // MIDI identity reply
  None = 2,      // nothing awaited
  DSP = 3,       // DSP identity (command 42)
  Gender = 4,    // owner of a shared boot code (command 2F)
};

// Bytes 3-7 of an identity reply from one of our pedals.
inline constexpr std::array<uint8_t, 5> identityResponseHeader{0x06, 0x02, 0x00, 0x2B, 0x5E};
// Bytes 1-3 of every manufacturer message of our pedals.
inline constexpr std::array<uint8_t, 3> esnStringResponseHeader{0x00, 0x2B, 0x5E};
// Identity reply byte 12 of a beta user code (the character '9').
inline constexpr uint8_t betaByteValue = VX::DeviceTypes::kBetaMarker;

class DeviceScanner;

// One reply window: the type awaited, how many such replies the validation
// callback has handled in it and when the last one came.
struct ReplyWait {
  ResponseType type = ResponseType::None;
  int received = 0;
  std::chrono::steady_clock::time_point last;
};

// The device list of one input port together with the scanner that owns it:
// the user data of that port's validation callback. Entries are shared so
// that the daemon can keep using one the callback has just removed.
struct ScannerDeviceList {
  DeviceScanner* scanner = nullptr;
  MidiPortDataList entries;  // guarded by the scanner's device-table lock
  // While the port pair is probed side by side with others: the output port
  // the pair's requests go out through (guarded by the device-table lock),
  // and the pair's own reply window (guarded by the scanner's response lock).
  // Otherwise null and None, and replies count in the scanner's one window.
  std::shared_ptr<MidiPortOut> probingOutput;
  ReplyWait wait;
};

// The process-wide device scanner. A daemon thread probes every MIDI port in
// cycles (identity request, then serial number, boot-code owner, DSP and
// user-code versions of what answered); the replies are read on the MIDI
// input threads by connectionValidationCallback. Users poll the result with
// doScan() or findDeviceByESN().
//
// A cycle has two phases. Output ports not yet known to lead to a device are
// asked for their identity one at a time: the input port on which the reply
// comes is what pairs them, so only one such request may be out at once.
// Pairs known from the last cycle (or found just now) are then probed side by
// side, each with a reply window of its own, so that a pedalboard costs about
// as much time per cycle as one pedal. A reply window ends once the awaited
// reply has come and no further one has for kQuietGapMs (chained pedals
// answer within milliseconds of each other), and after kReplyWindowMs at most
// (a silent port costs no more than that).
//
// Threads: the daemon (owned here: startDemon starts it, killDemon and the
// destructor join it), the probing threads the daemon starts and joins within
// a cycle (one per known pair), the MIDI input threads (the validation
// callback), and any number of callers. Every public operation may be called
// from any thread.
//
// Records handed out by doScan() are shared with the scanner, which keeps
// refreshing them while it runs (it writes a field only when its value
// changes). A reader that runs while the scanner runs and wants a consistent
// view takes readDevice(); the update procedures pause the scanner instead.
class DeviceScanner {
 public:
  static DeviceScanner* Instance();

  // The program uses Instance(); tests and benchmarks may make their own.
  DeviceScanner();
  ~DeviceScanner();

  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;

  void startDemon();
  // Stops the daemon after its current cycle (a few seconds at most), also
  // when it is paused; returns when the thread has ended.
  void killDemon();
  bool isRunning() const { return running_.load(); }

  // The daemon stops at the start of its next cycle (a cycle in progress is
  // completed) and waits while any pause is in force. Pauses are counted:
  // each pause() needs its own resume(), so that one owner's resume cannot
  // let the daemon probe a pedal that another owner is programming.
  // resume() returns whether it ended a pause (false when none was in force).
  void pause();
  bool resume();
  bool isPaused();

  // A pause held for the lifetime of the guard.
  class PauseGuard {
   public:
    explicit PauseGuard(DeviceScanner& scanner) : scanner_(scanner) { scanner_.pause(); }
    ~PauseGuard() { scanner_.resume(); }
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

   private:
    DeviceScanner& scanner_;
  };

  // Lifts one pause, the holder's own, for the lifetime of the guard (the
  // scanner runs while an update looks for its pedal) and puts it back.
  // Nothing to lift, nothing is put back.
  class LiftGuard {
   public:
    explicit LiftGuard(DeviceScanner& scanner) : scanner_(scanner), lifted_(scanner.resume()) {}
    ~LiftGuard() {
      if (lifted_) scanner_.pause();
    }
    LiftGuard(const LiftGuard&) = delete;
    LiftGuard& operator=(const LiftGuard&) = delete;

   private:
    DeviceScanner& scanner_;
    const bool lifted_;
  };

  // Drops every port, list and device record; the pauses in force stay as
  // they were. Records handed out before keep their fields but lose their
  // connection; the devices come back as new records.
  void reset();

  // The present devices in ESN order. Waits first until the set of output
  // ports has been stable for a cycle (and at least 150 ms); with times > 1,
  // looks that often, 150 ms apart, and returns the last look.
  std::vector<std::shared_ptr<DeviceInfo>> doScan(int times);

  // Waits for the device with this ESN text to be present; null when it has
  // not appeared within `attempts` looks (300 ms apart, about 30 s for 65).
  std::shared_ptr<DeviceInfo> findDeviceByESN(const std::vector<uint8_t>& esn,
                                              int attempts = kFindAttempts);

  // A copy of the record's fields taken under the device-table lock, so that
  // none of them changes while it is read. The copy shares the connection
  // and command table.
  DeviceInfo readDevice(const std::shared_ptr<DeviceInfo>& device);

  // Asks a device in boot code for the version of its user code (the reply
  // reaches the device's connection through the validation callback).
  void getUserVersion(std::shared_ptr<DeviceInfo> device);

  // Waits for one reply type in the scanner's own window (the one of the
  // one-at-a-time phase): until such a reply has come and kQuietGapMs have
  // passed without another, or kReplyWindowMs at most; true when the
  // validation callback handled such a reply in it.
  bool setWaitResponse(ResponseType type);
  // Called by the validation callback when it handled a reply of that type.
  void responseReceived(ResponseType type);
  ResponseType getWaitType() const { return waitType_.load(); }

  // An output port disappeared in the last cycle and no stable cycle has
  // followed yet.
  bool isBusOnReset();
  // Number of the cycle in progress (0 for the first).
  int32_t cycleNumber();
  // Devices that answered lately but are not listed yet (a record waits for
  // its second serial number), made within the last few cycles.
  int pendingDeviceCount();
  // The output ports listed now that have had fewer than `times` identity
  // requests since they appeared (or since the last bus change or reset), by
  // name; the number of output ports listed now in `listed`.
  std::vector<std::string> portsProbedFewerThan(int times, size_t* listed = nullptr);

  // Whether a device of this type may be updated through an input port of
  // this name: pedals with their own USB MIDI port must answer on it.
  static bool isValidConnection(VX::DeviceType type, const std::string& portName);
  // The stable stand-in ESN of a device behind a foreign port: eight hex
  // digits from the two port names and the type; empty for a type that is
  // valid on any port.
  static std::string generateProxyESN(const MidiPortData* entry);
  // Ports this program makes itself (its RtMidi clients, listed on ALSA and
  // JACK like any other port); the scanner never probes them.
  static bool isOwnPort(const std::string& portName);

  // The daemon thread's name, as tools that list threads show it.
  static constexpr const char* kThreadName = "velorin-scanner";

  static constexpr int kReplyWindowMs = 150;
  // Quiet time after the last awaited reply that ends a window early. Longer
  // than the spread of the replies of pedals chained behind one port.
  static constexpr int kQuietGapMs = 80;
  static constexpr int kCycleSleepMs = 300;
  static constexpr int kUserVersionTimeoutMs = 1000;
  static constexpr int kFindAttempts = 65;
  // A device is absent once the cycle number exceeds its last answer by more.
  static constexpr int kMissedCyclesAllowed = 3;

 private:
  friend void connectionValidationCallback(double, std::vector<unsigned char>*, void*);

  using PortOutMap = std::map<std::string, std::shared_ptr<MidiPortOut>>;

  void demon();
  bool waitAtPauseGate();  // false when the daemon is to stop
  // Fills outputPorts_ from the system's list; gone receives the ports of
  // the last cycle that are no longer listed.
  void listOutputPorts(PortOutMap& gone);
  void listInputPorts();
  // One probing target: an output port and the device list it leads to.
  struct Pair {
    std::shared_ptr<MidiPortOut> port;
    ScannerDeviceList* list = nullptr;
    bool identified = false;  // answered its identity request this cycle
  };
  void probeAll();
  // Counts one identity request (or a try at one) through the port. Table
  // lock held.
  void countProbe(const std::shared_ptr<MidiPortOut>& port);
  // The list the port answered on in the last cycle, when no other output
  // port of this cycle leads to it; nullptr otherwise. Table lock held.
  ScannerDeviceList* linkedList(const std::shared_ptr<MidiPortOut>& port);
  // The device list that holds these entries; nullptr for none. Table lock
  // held.
  ScannerDeviceList* listOf(const MidiPortDataList* entries);
  // One-at-a-time identity request; the list that answered, or nullptr.
  ScannerDeviceList* identify(const std::shared_ptr<MidiPortOut>& port);
  // A pair's whole probe in its own reply window (a probing thread).
  void probePair(const Pair& pair);
  // Serial numbers, owners, DSP and user-code versions of what answered.
  // With own = true the list's own window is used, else the scanner's.
  void probeList(const std::shared_ptr<MidiPortOut>& port, ScannerDeviceList* list, bool own);
  // Sends through `port` and waits for the reply in the list's window (own)
  // or the scanner's; false when nothing could be sent or nothing came.
  bool ask(const std::shared_ptr<MidiPortOut>& port, const MidiBytes& request,
           ScannerDeviceList* list, bool own, ResponseType type);
  bool awaitReplies(ReplyWait& wait, ResponseType type);
  // The type the validation callback is to handle on this list now, and
  // counting one handled reply in the window it belongs to.
  ResponseType awaitedOn(ScannerDeviceList* list);
  void receivedOn(ScannerDeviceList* list, ResponseType type);
  // The output port a reply on this list answers. Table lock held.
  std::shared_ptr<MidiPortOut> answeredOutput(ScannerDeviceList* list);
  void pruneUnanswered(ScannerDeviceList* list);
  void markAbsent();
  // Everything reset() drops; called with mainMutex_ held.
  void dropAll();

  // Callback side (MIDI input threads), in DeviceScanner.cpp.
  void handleMessage(double timestamp, std::vector<unsigned char>* message,
                     ScannerDeviceList* list);
  bool handleIdentity(const std::vector<unsigned char>& message, ScannerDeviceList* list);
  bool handleSerialNumber(const std::vector<unsigned char>& message, ScannerDeviceList* list);

  // Held by the daemon while it maintains the port maps and while it probes,
  // and by reset(). Taken before deviceTableMutex_, never after it.
  std::mutex mainMutex_;

  // Serialises startDemon/killDemon.
  std::mutex demonMutex_;
  std::thread demon_;  // guarded by demonMutex_
  std::atomic<bool> running_{false};

  // Pause gate: a state any thread may open or close.
  std::mutex scannerPauseMutex_;
  std::condition_variable pauseChanged_;
  int pauses_ = 0;  // pauses in force; guarded by scannerPauseMutex_

  // Guards every reply window (the scanner's and each list's).
  std::mutex responseMutex_;
  std::condition_variable responseCv_;
  ReplyWait window_;  // guarded by responseMutex_
  // The type of window_, readable without the lock.
  std::atomic<ResponseType> waitType_{ResponseType::None};

  // Port maps, all guarded by mainMutex_.
  std::map<std::string, std::shared_ptr<MidiPortIn>> inputPorts_;
  PortOutMap outputPorts_;
  std::map<std::string, std::shared_ptr<MidiPortData>> firstEntries_;
  // The device list of each input port, by port name. The lists themselves
  // (their entries and every entry's fields) are guarded by deviceTableMutex_.
  std::map<std::string, std::unique_ptr<ScannerDeviceList>> deviceLists_;

  std::mutex deviceTableMutex_;
  std::map<std::string, std::shared_ptr<DeviceInfo>> deviceTable_;  // guarded by deviceTableMutex_
  bool isBusOnReset_ = false;                     // guarded by deviceTableMutex_
  std::shared_ptr<MidiPortOut> currentOutputPort_;  // guarded by deviceTableMutex_
  int32_t cycle_ = 0;                              // guarded by deviceTableMutex_
  // The cycle in which each record was made.
  std::map<const DeviceInfo*, int32_t> createdCycle_;  // guarded by deviceTableMutex_
  // Identity requests sent through each output port listed now, by name.
  std::map<std::string, int> probeCounts_;  // guarded by deviceTableMutex_
  // The fid/pid each record's command table was made for.
  std::map<const DeviceInfo*, int> interfaceFidpid_;  // guarded by deviceTableMutex_

  // Used only to count and name ports; null when RtMidi could not make them
  // (then every cycle finds no ports). Only the daemon uses them.
  std::shared_ptr<RtMidiIn> enumIn_;
  std::shared_ptr<RtMidiOut> enumOut_;
};

// The input callback of every scanner input port; userData is the port's
// ScannerDeviceList.
void connectionValidationCallback(double timestamp, std::vector<unsigned char>* message,
                                  void* userData);

// The ELF (PJW) string hash, characters taken as signed bytes.
uint32_t ELFHash(const std::string& text);

// Removes entries whose ESN is empty or repeats an earlier one. The index
// advances after a removal too, so the entry that moves into the gap is not
// looked at in this pass (that is how a chained pedal's fresh entry survives
// to get its own serial number). Call with the device-table lock held.
void removeDuplicateDevices(MidiPortDataList* list);

}  // namespace Updater
