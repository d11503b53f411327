// The record and the one protocol decoder: calls kept compactly as they arrive, made into
// public Events only when a test asks, and read back the way the protocol is written down.
#include <cstdio>
#include <string>

#include "internal.h"

namespace vpanel {

namespace detail {

// The mask limits the value to two digits, so the longest text, "0xFF" and its terminator, fits
// the buffer; 0x1FF comes out as "0xFF".
std::string hex(unsigned value, bool prefix) {
  char text[8];
  std::snprintf(text, sizeof text, prefix ? "0x%02X" : "%02X", value & 0xFFu);
  return text;
}

// Positions restart at zero with the storage: start_ counts the events dropped since this call,
// arena_start_ their bytes. With a limit of 0, add() does not trim and the record grows without
// bound.
void Recorder::clear(std::size_t limit) {
  limit_ = limit;
  start_ = 0;
  events_.clear();
  arena_start_ = 0;
  arena_.clear();
  public_.clear();
  public_start_ = 0;
}

namespace {

// The driver spins on the busy line and sleeps in 1 ms steps; folding those runs keeps the
// record small without losing a call.
bool folds(const Packed& last, const Packed& event) {
  if (last.op != event.op || last.nargs != event.nargs) return false;
  for (int i = 0; i < event.nargs; i++) {
    if (last.args[i] != event.args[i]) return false;
  }
  // A read folds only while its result stays the same, so the change of a line from 1 to 0 starts
  // a new event and remains visible.
  if (event.op == Op::GpioRead) return last.result == event.result;
  return event.op == Op::Usleep;
}

}  // namespace

std::size_t Recorder::add(const Packed& event, const void* bytes, std::size_t length) {
  // Only a call without bytes can fold, and only into the event just before it. It then shares
  // that event's position, which is what the caller gets back.
  if (!events_.empty() && length == 0 && folds(events_.back(), event)) {
    events_.back().repeat++;
    return next_position() - 1;
  }
  if (limit_ > 0 && events_.size() >= limit_) trim();
  events_.push_back(event);
  Packed& kept = events_.back();
  // Offsets count from the last clear(), not from the front of arena_, so they stay valid when
  // trim() removes bytes. With 100 bytes dropped and 20 held, the next event gets offset 120.
  kept.offset = arena_start_ + arena_.size();
  kept.length = static_cast<uint32_t>(length);
  const auto* from = static_cast<const uint8_t*>(bytes);
  arena_.insert(arena_.end(), from, from + length);
  return next_position() - 1;
}

// Drops the older half of a bounded record, keeping its storage for the newer events.
void Recorder::trim() {
  const std::size_t drop = events_.size() / 2;
  // Must be read before the erase moves the events. Bytes are appended in event order, so those
  // before this offset belong to dropped events: with offset 120 and arena_start_ 100, 20 bytes
  // go.
  const uint64_t kept_from = events_[drop].offset;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
  arena_.erase(arena_.begin(),
               arena_.begin() + static_cast<std::ptrdiff_t>(kept_from - arena_start_));
  arena_start_ = kept_from;
  start_ += drop;
}

const std::vector<Event>& Recorder::materialized() {
  // Once trim() has moved start_, public_[i] no longer matches events_[i], so all of them are made
  // again. Otherwise work resumes at the last one made.
  if (public_start_ != start_) {
    public_.clear();
    public_start_ = start_;
  }
  // The last event made may have folded more calls since.
  std::size_t i = public_.empty() ? 0 : public_.size() - 1;
  public_.resize(events_.size());
  for (; i < events_.size(); i++) {
    const Packed& p = events_[i];
    Event& e = public_[i];
    e.op = p.op;
    e.args.assign(p.args, p.args + p.nargs);
    e.reals.assign(p.reals, p.reals + p.nreals);
    const uint8_t* b = bytes(p);
    if (p.text) {
      e.text.assign(reinterpret_cast<const char*>(b), p.length);
      e.bytes.clear();
    } else {
      e.text.clear();
      e.bytes.assign(b, b + p.length);
    }
    e.dc = p.dc;
    e.result = p.result;
    e.repeat = p.repeat;
    e.time_ns = p.time_ns;
  }
  return public_;
}

ProtocolDecoder::ProtocolDecoder(StepSink& sink) : sink_(sink) {
  pending_.command.data.reserve(16);
}

// Drops a command in progress without giving it to the sink, unlike flush().
void ProtocolDecoder::restart() {
  in_command_ = false;
  busy_waiting_ = false;
  pending_.command.data.clear();
}

void ProtocolDecoder::flush() {
  if (!in_command_) return;
  in_command_ = false;
  // The sink receives a reference to pending_, whose data is cleared right after, so a sink that
  // keeps the step must copy it, as Collect does.
  sink_.step(pending_);
  pending_.command.data.clear();
}

void ProtocolDecoder::emit(Step::Kind kind, std::size_t position) {
  // An open command came before this reset or busy wait, so it must reach the sink first to keep
  // the steps in order.
  flush();
  Step step{kind, Command{0, {}, position}};
  sink_.step(step);
}

// State carries over between calls: a command sent in one write can collect its data from later
// ones, until its length is reached or another command, a reset or a busy wait closes it.
void ProtocolDecoder::feed(const Packed& event, std::size_t position, const uint8_t* bytes) {
  switch (event.op) {
    case Op::SpiWrite:
      // What reached the panel; a failed write sent nothing.
      if (event.result < 0 || !on_panel_channel(event.args[0])) return;
      busy_waiting_ = false;
      for (uint32_t i = 0; i < event.length; i++) {
        if (event.dc == 0) {
          flush();
          pending_.kind = Step::Cmd;
          pending_.command.code = bytes[i];
          pending_.command.event = position;
          in_command_ = true;
          // No data size equals -1, so a command that find() does not know stays open until
          // something else flushes it. A row length of 0 closes the command on its own byte.
          length_ = -1;
          if (const auto* row = PanelController::find(bytes[i])) length_ = row->length;
        } else if (in_command_) {
          pending_.command.data.push_back(bytes[i]);
        } else {
          // No command is open here. After a command of length 1 followed by data 01 02, the 01
          // completes it and the 02 arrives as stray.
          Step stray{Step::StrayData, Command{0, {bytes[i]}, position}};
          sink_.step(stray);
        }
        // A command of fixed length is complete with its last byte: what follows is not its.
        if (in_command_ && static_cast<int>(pending_.command.data.size()) == length_) flush();
      }
      return;
    case Op::GpioWrite:
      if (event.args[1] != state().config.wiring.reset || event.result < 0) return;
      busy_waiting_ = false;
      return emit(event.args[2] ? Step::ResetHigh : Step::ResetLow, position);
    case Op::GpioRead:
      // Repeated polls of the busy line count as one wait, even with sleeps or changed results
      // between them; a write to the panel or its reset line allows the next.
      if (event.args[1] != state().config.wiring.busy || busy_waiting_) return;
      busy_waiting_ = true;
      return emit(Step::BusyWait, position);
    default: return;
  }
}

namespace {

// Collects the steps for the functions tests call.
struct Collect final : StepSink {
  std::vector<Step> steps;
  void step(const Step& step) override { steps.push_back(step); }
};

}  // namespace

}  // namespace detail

const std::vector<Event>& record() { return detail::state().record.materialized(); }
std::size_t record_start() { return detail::state().record.start(); }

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
  const PanelController::Command* command = PanelController::find(code);
  return command ? command->name : nullptr;
}

std::vector<Step> protocol(std::size_t from_event) {
  detail::Collect collect;
  detail::ProtocolDecoder decoder(collect);
  detail::Recorder& record = detail::state().record;
  const std::size_t start = record.start();
  const auto& events = record.events();
  // from_event is a position, not an index: with start 8192, position 10000 is index 1808, and
  // anything already dropped begins at index 0. Starting inside a command makes its remaining data
  // stray.
  for (std::size_t i = from_event > start ? from_event - start : 0; i < events.size(); i++) {
    decoder.feed(events[i], start + i, record.bytes(events[i]));
  }
  // A last command without a fixed length, or short of its data, is still pending when the events
  // run out.
  decoder.flush();
  return collect.steps;
}

std::vector<std::string> protocol_lines(std::size_t from_event) {
  std::vector<std::string> lines;
  for (const Step& step : protocol(from_event)) lines.push_back(format(step));
  return lines;
}

std::vector<Command> commands(std::size_t from_event) {
  std::vector<Command> found;
  for (Step& step : protocol(from_event)) {
    if (step.kind == Step::Cmd) found.push_back(std::move(step.command));
  }
  return found;
}

std::vector<std::vector<uint8_t>> command_data(uint8_t code, std::size_t from_event) {
  std::vector<std::vector<uint8_t>> data;
  for (Command& command : commands(from_event)) {
    if (command.code == code) data.push_back(std::move(command.data));
  }
  return data;
}

std::string format(const Command& command, std::size_t max_bytes) {
  std::string text = detail::hex(command.code);
  if (command.data.empty()) return text;
  // Data of exactly max_bytes is still listed, as in "0x24: 01 02"; one byte more gives only the
  // count.
  if (command.data.size() > max_bytes) {
    return text + ": <" + std::to_string(command.data.size()) + " bytes>";
  }
  text += ":";
  for (uint8_t byte : command.data) text += " " + detail::hex(byte, false);
  return text;
}

std::string format(const Step& step, std::size_t max_bytes) {
  switch (step.kind) {
    case Step::Cmd: return format(step.command, max_bytes);
    case Step::ResetLow: return "reset low";
    case Step::ResetHigh: return "reset high";
    case Step::BusyWait: return "busy wait";
    // feed() puts exactly one byte in each stray step; at() throws for a step built without any.
    case Step::StrayData: return "stray data " + detail::hex(step.command.data.at(0), false);
  }
  return "?";
}

}  // namespace vpanel
