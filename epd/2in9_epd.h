// The panel driver for the 2.9-inch 128 x 296 e-paper panel: its wiring, the command/data
// link, the bounded busy wait, the controller set-ups, update triggers, full-screen transfers,
// white clearing, deep sleep, the base map, the partial window refresh and one call per
// refresh (EPD_Show). Only the hardware access layer calls lgpio.
//
// These C names work on one default panel session (epd29::default_panel() in "epd/panel.h",
// where sessions of a program's own are made) with the fixed wiring below.
//
// Every operation blocks until the panel is idle again and reports nothing to its caller. A
// fault (a chip, channel or line that cannot be had, a failed line or SPI write, a busy line
// that stays high past EPD_BUSY_TIMEOUT_MS or cannot be read) is reported once through the
// session's log hook and kept for the caller to ask for (EPD_Fault, EPD_FaultMessage); from
// then on the driver sends nothing and waits for nothing, until EPD_GPIO_Init starts afresh.
// EPD_Shutdown then leaves the panel as safe as the link allows. The default session's hook
// prints every message on standard output (EPD_SetLog changes that).
//
// Two links carry the same bytes in the same order: the byte link (the default) sends every
// byte as its own transfer after its own data/command write and polls the busy line without a
// pause; the block link sends a command's data after one data/command write, in transfers of
// at most EPD_MAX_TRANSFER bytes, and sleeps EPD_BUSY_POLL_MS between busy polls.
#ifndef EPD_2IN9_EPD_H
#define EPD_2IN9_EPD_H

#include <cstdint>

#include "epd/model.h"
#include "hal/lgpio_port.h"

constexpr int32_t EPD_RST_PIN = 17;   // reset line, output
constexpr int32_t EPD_DC_PIN = 25;    // data/command line, output: low command, high data
constexpr int32_t EPD_BUSY_PIN = 24;  // busy line, input: high while busy
constexpr int32_t EPD_WIDTH = 128;
constexpr int32_t EPD_HEIGHT = 296;
constexpr int32_t EPD_FRAME_BYTES = EPD_WIDTH / 8 * EPD_HEIGHT;  // 4736
static_assert(EPD_WIDTH == epd29::kModel.width && EPD_HEIGHT == epd29::kModel.height &&
                  EPD_FRAME_BYTES == epd29::kModel.frame_bytes,
              "the fixed names are the panel model's");

// The slowest refresh (a full one) takes about 2 to 3 s; a panel still busy after this long is
// not coming back, so the wait gives up instead of hanging the program.
constexpr int32_t EPD_BUSY_TIMEOUT_MS = 10000;

// Iterations of the spin delay's inner loop per count.
constexpr uint32_t EPD_SPIN_PER_COUNT = 12000;

// The largest SPI transfer of the block link: a stock kernel's spidev refuses larger ones (its
// default buffer size).
constexpr int32_t EPD_MAX_TRANSFER = 4096;
// The block link's pause between two reads of the busy line: short against the shortest
// refresh (about 0.4 s), long enough that waiting costs next to no processor time.
constexpr uint32_t EPD_BUSY_POLL_MS = 1;

enum EpdLink {
  EPD_LINK_BYTE = 0,  // one byte per transfer, a data/command write before each; tight poll
  EPD_LINK_BLOCK = 1  // the efficient link: block transfers and an idle busy wait
};
// Chooses the link for every later exchange; it stays chosen across EPD_GPIO_Init.
void EPD_SetLink(EpdLink link);
EpdLink EPD_Link();

enum EpdFault {
  EPD_FAULT_NONE = 0,
  EPD_FAULT_LINK,             // the GPIO chip or the SPI channel did not open, or is closed
  EPD_FAULT_BUSY_TIMEOUT,     // the busy line stayed high past EPD_BUSY_TIMEOUT_MS
  EPD_FAULT_BUSY_UNREADABLE,  // lgpio could not read the busy line
  EPD_FAULT_LINE_CLAIM,       // a line could not be claimed (another program may hold it)
  EPD_FAULT_LINE_WRITE,       // lgpio could not set the reset or data/command line
  EPD_FAULT_SPI_WRITE,        // an SPI write failed
  EPD_FAULT_WIRING            // the session's wiring cannot be used (a line out of range, ...)
};
// The first fault since EPD_GPIO_Init, or EPD_FAULT_NONE.
EpdFault EPD_Fault();
// The line the driver printed for that fault (without its line feed), or "" when none.
const char* EPD_FaultMessage();

// Where the default session's messages go: `function` with `context` for each line, or, with a
// null function, standard output (each line and a line feed, the default).
void EPD_SetLog(EpdLogFunction function, void* context);

// Opens the GPIO chip, claims the three lines and opens the SPI channel; says what failed.
void EPD_GPIO_Init();
// Leaves the panel asleep and releases the hardware, at any time and after any fault, without
// waiting on the busy line: a panel that is awake gets the deep-sleep command, after a busy
// fault behind a reset pulse; after a failed claim, line write or SPI write nothing more is
// sent. Then closes what EPD_GPIO_Init opened.
void EPD_Shutdown();
void delay_xms(uint32_t count);
void Epaper_READBUSY();
void Epaper_Write_Command(uint8_t value);
void Epaper_Write_Data(uint8_t value);
// `count` data bytes for the command last sent, the way the link sends data: one transfer a
// byte on the byte link, blocks on the block link.
void Epaper_Write_Data_Block(const uint8_t* data, uint32_t count);

void EPD_HW_Init();       // full set-up
void EPD_HW_Init_Fast();  // fast set-up
void EPD_HW_Init_GUI();   // drawing set-up
void EPD_Update();        // full refresh, option 0xF7
void EPD_Update_Fast();   // fast refresh, option 0xC7
void EPD_Part_Update();   // partial refresh, option 0xFF

// Full-screen transfers of a frame image of EPD_FRAME_BYTES bytes.
void EPD_WhiteScreen_ALL(const uint8_t* frame);
void EPD_WhiteScreen_ALL_Fast(const uint8_t* frame);
void EPD_Display(const uint8_t* frame);
void EPD_WhiteScreen_White();
void EPD_DeepSleep();

// The base map into both RAM planes, then a full refresh.
void EPD_SetRAMValue_BaseMap(const uint8_t* frame);
// A frame image into the second RAM plane only (the picture a partial refresh starts from),
// with the window and counters of the last set-up; no refresh.
void EPD_WriteSecondRAM(const uint8_t* frame);
// Partial refresh of the whole screen after the full set-up: `previous` (what the panel shows)
// into the second RAM plane, `frame` into the first, so that the pixels that change never
// depend on what the panel kept.
void EPD_Dis_Part_Frame(const uint8_t* previous, const uint8_t* frame);
// Partial refresh of one window. x is in pixels (its low 3 bits are dropped), width a multiple
// of 8, rows the height; data holds rows * width / 8 bytes. Nothing is validated: the caller
// keeps x + width <= 128 and y + rows - 1 <= 295.
void EPD_Dis_Part(uint32_t x, uint32_t y, const uint8_t* data, uint32_t rows, uint32_t width);
// Five windows of one size and a single partial refresh. Each window is programmed from one
// row above its row position, so row positions must be at least 1.
void EPD_Dis_Part_myself(uint32_t x1, uint32_t y1, const uint8_t* data1, uint32_t x2, uint32_t y2,
                         const uint8_t* data2, uint32_t x3, uint32_t y3, const uint8_t* data3,
                         uint32_t x4, uint32_t y4, const uint8_t* data4, uint32_t x5, uint32_t y5,
                         const uint8_t* data5, uint32_t rows, uint32_t width);

enum EpdRefresh {
  EPD_REFRESH_FULL = 0,    // flashes, clears ghosting: option 0xF7 after the full set-up
  EPD_REFRESH_FAST = 1,    // the quicker full-screen refresh: option 0xC7 after the fast set-up
  EPD_REFRESH_PARTIAL = 2  // no flash, only changed pixels change: option 0xFF
};
// One whole-screen refresh of a frame image (EPD_FRAME_BYTES bytes, rows as the full set-up
// takes them): the set-up, the transfers, the update. A partial refresh starts from `previous`
// when given, else from the picture this session showed last; with neither known it shows the
// frame as the base of later partial refreshes (both RAM planes, a full refresh). True when
// the panel took it; the fault otherwise. The link must be open (EPD_GPIO_Init).
bool EPD_Show(const uint8_t* frame, EpdRefresh refresh, const uint8_t* previous = nullptr);

#endif
