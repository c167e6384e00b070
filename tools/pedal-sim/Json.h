#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/HexUtil.h"

namespace PedalSim {

// A flat JSON object built field by field, in the order the fields are
// added, for the event log and summaries (one line each).
class Json {
 public:
  template <typename Value>
  Json& add(const std::string& key, const Value& value) {
    object_[key] = value;
    return *this;
  }
  Json& add(const std::string& key, const char* value) { return add(key, std::string(value)); }
  Json& addHex(const std::string& key, const MidiBytes& bytes) {
    return add(key, HexString::make_hex_string(bytes.begin(), bytes.end(), true, true));
  }
  // Appends every field of another object.
  Json& merge(const Json& other) {
    for (const auto& [key, value] : other.object_.items()) object_[key] = value;
    return *this;
  }
  // One line; text that is not UTF-8 (a port name, say) is kept readable
  // rather than refused.
  std::string str() const {
    return object_.empty() ? "{}" : object_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

}  // namespace PedalSim
