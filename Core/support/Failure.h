#pragma once

#include <string>
#include <vector>

namespace Updater {

// Why something failed, carried beside the result an operation keeps (false,
// an empty pointer, 0): what failed, where (the pedal, the file, the message:
// outermost first), the value that was wrong, and a sentence for a person.
// Each layer that hands a failure upwards adds where it happened, so that the
// front end shows one line such as "Kesmet: Kesmet_0130_fwu.syx: firmware
// message 17 of 240 refused by the pedal (status 02)".
//
// Texts are for musicians: they name the pedal, its files and what went
// wrong, never the code that noticed it (that goes to the trace).
class Failure {
 public:
  enum class What {
    None,        // nothing failed
    Pedal,       // not found, not back after a restart, in the wrong mode
    File,        // missing, unreadable, empty or of the wrong kind
    Refused,     // the pedal answered no, or did not answer
    Connection,  // a port or the USB device could not be used
    Unreachable,  // a server not reached, or one that broke off
    NotFound,     // a server that answered but has no such thing
    Download,    // the DFU download
    Cancelled,
    Busy,        // another update is running
    Declined,    // an update that cannot start for this pedal or version
    Other,
  };

  Failure() = default;
  Failure(What what, std::string reason, std::string value = {});

  bool failed() const { return what_ != What::None; }
  explicit operator bool() const { return failed(); }

  What what() const { return what_; }
  // The places it happened, outermost first.
  const std::vector<std::string>& where() const { return where_; }
  // The value that was wrong ("status 02", "3 bytes"); may be empty.
  const std::string& value() const { return value_; }
  // The sentence without its places and value.
  const std::string& reason() const { return reason_; }

  // The whole line for a person: "place: place: reason (value)". Empty when
  // nothing failed.
  std::string text() const;

  // Adds the place where this failure passed on its way up. An empty place,
  // or one the failure already starts with, adds nothing; nor does anything
  // change while nothing failed.
  Failure& within(const std::string& place) &;
  Failure within(const std::string& place) &&;

  void clear() { *this = Failure(); }

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  What what_ = What::None;
  std::vector<std::string> where_;
  std::string reason_;
  std::string value_;
};

}  // namespace Updater
