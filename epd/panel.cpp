#include "epd/panel.h"

#include <cstring>
#include <string>

#include "epd/controller29.h"

namespace epd29 {

const char* refresh_name(Refresh refresh) {
  switch (refresh) {
    case Refresh::Full: return "full";
    case Refresh::Fast: return "fast";
    case Refresh::Partial: return "partial";
  }
  return "?";
}

bool parse_refresh(const std::string& text, Refresh& refresh) {
  for (Refresh r : {Refresh::Full, Refresh::Fast, Refresh::Partial}) {
    if (text == refresh_name(r)) {
      refresh = r;
      return true;
    }
  }
  return false;
}

const Controller& controller_of(const PanelModel& model) {
  // One row per controller: the models that use it.
  if (model.id == kPanel29.id) return controller29();
  return controller29();
}

Panel::Panel(const Wiring& wiring)
    : port_(&own_port_), link_(wiring, own_port_), controller_(&controller_of(kModel)) {}

Panel::Panel(Default)
    : port_(&default_port()),
      link_(Wiring{}, default_port()),
      controller_(&controller_of(kModel)) {}

Panel::~Panel() {
  if (holds_hardware()) shutdown();
}

Panel& default_panel() {
  // Never destroyed: a program's last calls may come from its own static destructors.
  static Panel* panel = new Panel(Panel::Default{});
  return *panel;
}

void Panel::open() {
  link_.restart();
  const Wiring& wiring = link_.wiring();
  std::string key, why;
  if (!check_wiring(wiring, key, why)) {
    link_.fail(EPD_FAULT_WIRING, "EPD: the panel's wiring cannot be used: %s: %s", key.c_str(),
               why.c_str());
    return;
  }
  if (!link_.bad_setting().empty()) {
    const std::string warning =
        std::string("EPD: ") + kBusyTimeoutSetting + " '" + link_.bad_setting() +
        "' is not a whole number of milliseconds from 1 to " + std::to_string(kMaxBusyTimeoutMs) +
        "; the busy bound stays " + std::to_string(link_.busy_timeout().count()) + " ms";
    port_->log(EPD_LOG_WARNING, warning.c_str());
  }
  const bool chip_open = port_->open_chip(wiring.chip) == 0;
  port_->log(EPD_LOG_INFO, "Init gpio for lgpio\r");
  port_->claim(wiring.reset, 1);
  port_->claim(wiring.dc, 1);
  port_->claim(wiring.busy, 0);
  const LgpioFault claim = port_->fault();
  if (chip_open && claim.failure == LGPIO_FAILURE_CLAIM) {
    link_.fail(EPD_FAULT_LINE_CLAIM,
               "EPD: cannot claim GPIO %d, the panel's %s line: %s. Another program may hold "
               "the line; stop it and try again.",
               claim.pin, link_.line_name(claim.pin), error_text(claim.error));
  }
  port_->open_spi(wiring.spi_bus, wiring.spi_channel, wiring.spi_hz);
  if (!port_->spi_open()) port_->log(EPD_LOG_WARNING, "lgpio lib init failed! \r");
  if (!chip_open || !port_->spi_open()) {
    link_.fail(EPD_FAULT_LINK,
               "EPD: cannot reach the panel. Check that SPI is enabled and that this user may "
               "open /dev/gpiochip* and /dev/spidev%d.%d without root (groups gpio and spi).",
               static_cast<int>(wiring.spi_bus), static_cast<int>(wiring.spi_channel));
  }
}

bool Panel::wake() {
  controller_->wake(link_);
  return ok();
}

bool Panel::sleep() {
  if (link_.awake()) controller_->sleep(link_);
  return ok();
}

void Panel::shutdown() {
  // A busy fault leaves the lines and the channel working, so the panel can still be told to
  // sleep; a reset pulse first ends a refresh it may still be busy with. After a failed claim,
  // line write or SPI write nothing more can reach it.
  const EpdFault fault = link_.fault();
  const bool busy_fault = fault == EPD_FAULT_BUSY_TIMEOUT || fault == EPD_FAULT_BUSY_UNREADABLE;
  if (link_.awake() && (fault == EPD_FAULT_NONE || busy_fault)) {
    link_.reopen_for_shutdown();
    if (busy_fault) controller_->reset(link_);
    controller_->sleep(link_);
  }
  link_.close_after_shutdown();
  link_.set_awake(false);
  port_->release();
}

bool Panel::show(const uint8_t* frame, Refresh refresh, const uint8_t* previous) {
  // A copy first: `frame` or `previous` may be shown() itself, which the refresh forgets.
  Frame next, before;
  std::memcpy(next.data(), frame, next.size());
  const bool partial_from =
      refresh == Refresh::Partial && (previous != nullptr || link_.picture_known());
  if (partial_from) std::memcpy(before.data(), previous ? previous : shown_.data(), before.size());
  controller_->show(link_, next.data(), refresh, partial_from ? before.data() : nullptr);
  if (!ok()) return false;
  shown_ = next;
  link_.set_picture_known(true);
  return true;
}

void Panel::set_shown(const uint8_t* frame) {
  link_.set_picture_known(frame != nullptr);
  if (frame != nullptr && frame != shown_.data()) std::memcpy(shown_.data(), frame, shown_.size());
}

}  // namespace epd29
