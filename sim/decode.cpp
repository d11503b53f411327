// Reading the record the way the protocol is written down: the SPI stream on the panel's
// channel decoded into commands with their data, their one-line text form, and the text trace
// that program mode (or a test) can ask for.
#include <cstdio>
#include <string>

#include "internal.h"

namespace vpanel {

namespace {

std::string hex_byte(unsigned value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

const char* op_name(Op op) {
  switch (op) {
    case Op::GpiochipOpen: return "lgGpiochipOpen";
    case Op::GpiochipClose: return "lgGpiochipClose";
    case Op::ClaimOutput: return "lgGpioClaimOutput";
    case Op::ClaimInput: return "lgGpioClaimInput";
    case Op::GpioRead: return "lgGpioRead";
    case Op::GpioWrite: return "lgGpioWrite";
    case Op::SpiOpen: return "lgSpiOpen";
    case Op::SpiClose: return "lgSpiClose";
    case Op::SpiRead: return "lgSpiRead";
    case Op::SpiWrite: return "lgSpiWrite";
    case Op::LguSleep: return "lguSleep";
    case Op::Usleep: return "usleep";
    case Op::SerialOpen: return "lgSerialOpen";
    case Op::SerialWriteByte: return "lgSerialWriteByte";
    case Op::SerialReadByte: return "lgSerialReadByte";
    case Op::SerialWrite: return "lgSerialWrite";
    case Op::SerialRead: return "lgSerialRead";
    case Op::I2cOpen: return "lgI2cOpen";
    case Op::TxPwm: return "lgTxPwm";
    case Op::Popen: return "popen";
    case Op::Pclose: return "pclose";
  }
  return "?";
}

const char* command_name(uint8_t code) {
  const detail::CommandInfo* info = detail::find_command(code);
  return info ? info->name : nullptr;
}

std::vector<Command> commands(std::size_t from_event) {
  std::vector<Command> found;
  const std::vector<Event>& events = detail::state().record;
  for (std::size_t i = from_event; i < events.size(); i++) {
    const Event& event = events[i];
    // What was sent, whether or not the controller could take it; failed writes sent nothing.
    if (event.op != Op::SpiWrite || event.result < 0 || !detail::on_panel_channel(event.args[0])) {
      continue;
    }
    for (uint8_t byte : event.bytes) {
      if (event.dc == 0) {
        found.push_back(Command{byte, {}, i});
      } else if (!found.empty()) {
        found.back().data.push_back(byte);
      }
    }
  }
  return found;
}

std::string format(const Command& command, std::size_t max_bytes) {
  std::string text = "0x" + hex_byte(command.code);
  if (command.data.empty()) return text;
  if (command.data.size() > max_bytes) {
    return text + ": <" + std::to_string(command.data.size()) + " bytes>";
  }
  text += ":";
  for (uint8_t byte : command.data) text += " " + hex_byte(byte);
  return text;
}

namespace detail {

namespace {

void trace_line(std::size_t event, const std::string& text) {
  std::FILE* file = state().trace.file;
  if (file) std::fprintf(file, "%8zu  %s\n", event, text.c_str());
}

void trace_flush() {
  Trace& trace = state().trace;
  if (!trace.pending) return;
  trace.pending = false;
  const char* name = command_name(trace.command.code);
  trace_line(trace.command.event,
             format(trace.command) + "  (" + (name ? name : "unknown command") + ")");
}

}  // namespace

void trace_open(const std::string& path) {
  Trace& trace = state().trace;
  trace = Trace{};
  if (path.empty()) return;
  trace.file = std::fopen(path.c_str(), "a");
  if (!trace.file) {
    std::fprintf(stderr, "virtual panel: cannot open the trace file %s\n", path.c_str());
    return;
  }
  std::fprintf(trace.file, "--- virtual panel powered on\n");
}

void trace_byte(std::size_t event, uint8_t byte, bool data) {
  Trace& trace = state().trace;
  if (!trace.file) return;
  if (!data) {
    trace_flush();
    trace.command = Command{byte, {}, event};
    trace.pending = true;
  } else if (trace.pending) {
    trace.command.data.push_back(byte);
  } else {
    trace_line(event, "data " + hex_byte(byte) + " (no command takes it)");
    return;
  }
  // A command of fixed length is written as soon as it is complete, so that what it caused
  // (a frame, a violation) follows it; surplus data then shows on lines of its own.
  const CommandInfo* info = find_command(trace.command.code);
  if (info && static_cast<int>(trace.command.data.size()) == info->length) trace_flush();
}

void trace_note(std::size_t event, const std::string& text) {
  if (!state().trace.file) return;
  trace_flush();
  trace_line(event, text);
}

void trace_close() {
  Trace& trace = state().trace;
  if (!trace.file) return;
  trace_flush();
  std::fclose(trace.file);
  trace = Trace{};
}

}  // namespace detail

}  // namespace vpanel
