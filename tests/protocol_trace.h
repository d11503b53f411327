// Reads the virtual panel's record the way the panel protocol is written down: one line per
// reset edge, busy wait and controller command with its data ("0x44: 04 0B"), so that tests
// compare against short lists instead of thousands of raw calls.
#ifndef EPD_TESTS_PROTOCOL_TRACE_H
#define EPD_TESTS_PROTOCOL_TRACE_H

#include <cstdio>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace trace {

// Data longer than this is shown as its count only: "0x24: <4736 bytes>".
constexpr std::size_t kShortData = 8;

inline std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// The protocol from record index `from` on. The data/command line writes are left out: they
// are checked on their own (every byte has its own, right before it).
inline std::vector<std::string> protocol(std::size_t from = 0) {
  std::vector<std::string> lines;
  std::vector<unsigned> data;
  bool in_command = false;
  auto flush = [&] {
    if (!in_command) return;
    std::string& line = lines.back();
    if (data.size() > kShortData) {
      line += ": <" + std::to_string(data.size()) + " bytes>";
    } else if (!data.empty()) {
      line += ":";
      for (unsigned byte : data) line += " " + hex(byte);
    }
    data.clear();
    in_command = false;
  };
  const auto& record = vpanel::record();
  for (std::size_t i = from; i < record.size(); i++) {
    const vpanel::Event& event = record[i];
    if (event.op == vpanel::Op::SpiWrite) {
      for (uint8_t byte : event.bytes) {
        if (event.dc == 0) {
          flush();
          lines.push_back("0x" + hex(byte));
          in_command = true;
        } else if (in_command) {
          data.push_back(byte);
        } else {
          lines.push_back("stray data " + hex(byte));
        }
      }
      continue;
    }
    if (event.op == vpanel::Op::GpioWrite && event.args.at(1) == vpanel::kResetPin) {
      flush();
      lines.push_back(event.args.at(2) ? "reset high" : "reset low");
    } else if (event.op == vpanel::Op::GpioRead && event.args.at(1) == vpanel::kBusyPin) {
      flush();
      if (lines.empty() || lines.back() != "busy wait") lines.push_back("busy wait");
    }
  }
  flush();
  return lines;
}

// The data bytes of every write-RAM command (0x24 or 0x26) from `from` on, in order.
inline std::vector<std::vector<uint8_t>> ram_writes(uint8_t command, std::size_t from = 0) {
  std::vector<std::vector<uint8_t>> writes;
  for (const vpanel::Command& c : vpanel::commands(from)) {
    if (c.code == command) writes.push_back(c.data);
  }
  return writes;
}

}  // namespace trace

#endif
