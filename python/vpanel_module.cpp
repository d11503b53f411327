// epd29._vpanel: the virtual panel's own read-back interface, for the binding's tests. Only in
// builds that drive the virtual panel; not part of the module's public surface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "virtual_panel.h"

namespace py = pybind11;

namespace {

// The match is exact and case-sensitive, and any other name reaches Python as a ValueError. reset
// calls this before it touches the panel, so a misspelt name leaves the panel's state as it was.
vpanel::Busy busy_of(const std::string& name) {
  if (name == "instant") return vpanel::Busy::Instant;
  if (name == "realistic") return vpanel::Busy::Realistic;
  if (name == "stuck") return vpanel::Busy::Stuck;
  throw py::value_error("busy must be \"instant\", \"realistic\" or \"stuck\"");
}

// Copies the plane into a new bytes object, so what a test holds does not change when the panel
// draws again. The pointer carries no length: it must address at least kPlaneBytes bytes.
py::bytes plane(const uint8_t* bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes), vpanel::kPlaneBytes);
}

}  // namespace

void add_vpanel_module(py::module_& m) {
  py::module_ v = m.def_submodule("_vpanel", "The virtual panel's read-back, for tests.");
  v.def(
      "reset",
      [](const std::string& busy, bool chip_opens, bool spi_opens, bool gpio_read_fails,
         bool claims_fail, uint64_t spi_writes_fail_from, const std::string& out_dir,
         const std::string& trace_path, std::vector<int> wiring) {
        // The whole configuration is built first and handed over in one call at the end; an
        // exception on the way means that no reset happens.
        vpanel::Config config;
        // An empty list, the default, keeps the wiring that Config starts with. Any other list
        // must give all five numbers, because they are taken by position.
        if (!wiring.empty()) {
          if (wiring.size() != 5)
            throw py::value_error("wiring is (reset, dc, busy, spi_bus, spi_channel)");
          config.wiring = {wiring[0], wiring[1], wiring[2], wiring[3], wiring[4]};
        }
        config.busy = busy_of(busy);
        // One flag stands for both chips, so a test cannot open one and refuse the other.
        config.chip0_opens = config.chip4_opens = chip_opens;
        config.spi_opens = spi_opens;
        config.gpio_read_fails = gpio_read_fails;
        config.claims_fail = claims_fail;
        config.spi_writes_fail_from = spi_writes_fail_from;
        config.out_dir = out_dir;
        config.trace_path = trace_path;
        vpanel::reset(config);
      },
      py::arg("busy") = "instant", py::arg("chip_opens") = true, py::arg("spi_opens") = true,
      py::arg("gpio_read_fails") = false, py::arg("claims_fail") = false,
      py::arg("spi_writes_fail_from") = 0, py::arg("out_dir") = "", py::arg("trace_path") = "",
      py::arg("wiring") = std::vector<int>{},
      "Back to power-on with a fresh record; the environment is no longer read.");
  v.def("asleep", &vpanel::asleep);
  v.def("awake_after_use", &vpanel::awake_after_use);
  v.def("ram_bw", [] { return plane(vpanel::ram_bw()); });
  v.def("ram_red", [] { return plane(vpanel::ram_red()); });
  v.def("violations", [] {
    std::vector<std::string> out;
    for (const vpanel::Violation& violation : vpanel::violations()) out.push_back(violation.what);
    return out;
  });
  v.def(
      "frames",
      [] {
        py::list out;
        for (const vpanel::Frame& frame : vpanel::frames()) {
          // The black/white plane is copied into the tuple, so the list stays valid after a later
          // reset.
          out.append(py::make_tuple(frame.partial, frame.option, plane(frame.bw.data())));
        }
        return out;
      },
      "Each frame shown: (partial, option byte, black/white plane).");
  v.def(
      "commands",
      [](std::size_t from_event) {
        std::vector<std::string> out;
        for (const vpanel::Command& command : vpanel::commands(from_event)) {
          out.push_back(vpanel::format(command));
        }
        return out;
      },
      py::arg("from_event") = 0, "The decoded commands, as \"0x44: 04 0B\".");
  v.def("ops", [] {
    std::vector<std::string> out;
    for (const vpanel::Event& event : vpanel::record()) out.push_back(vpanel::op_name(event.op));
    return out;
  });
  v.def("record_size", [] { return vpanel::record().size(); });
  v.def("claimed", [](int gpio) { return vpanel::line(gpio).claimed; });
  v.def(
      "preview",
      [](py::bytes bw) {
        const std::string bytes = bw;
        // The length is checked before any pixel is looked up, so a short plane is refused with a
        // ValueError instead of being read past its end.
        if (bytes.size() != static_cast<size_t>(vpanel::kPlaneBytes)) {
          throw py::value_error("a plane is " + std::to_string(vpanel::kPlaneBytes) + " bytes");
        }
        // This local vector hides the helper function of the same name for the rest of the lambda.
        const std::vector<uint8_t> plane(bytes.begin(), bytes.end());
        std::string out(static_cast<size_t>(vpanel::kPreviewWidth) * vpanel::kPreviewHeight, '\0');
        for (int line = 0; line < vpanel::kPreviewHeight; line++) {
          for (int column = 0; column < vpanel::kPreviewWidth; column++) {
            // The stored values are the numbers 0 and 1, not the characters '0' and '1'.
            out[static_cast<size_t>(line) * vpanel::kPreviewWidth + column] =
                vpanel::preview_white(plane, column, line) ? 1 : 0;
          }
        }
        return py::bytes(out);
      },
      "What the panel shows for a plane: 296 x 128 bytes, row by row, 1 for white.");
  v.def("summary", &vpanel::summary);
}
