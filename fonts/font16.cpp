// Placeholder until the font generator writes this file: every glyph blank.
#include "fonts/fonts.h"

const uint8_t Font16_Table[font_table_size(11, 16)] = {};
const FontDesc Font16 = {Font16_Table, 11, 16};
