// Placeholder until the font generator writes this file: every glyph blank.
#include "fonts/fonts.h"

const uint8_t Font20_Table[font_table_size(14, 20)] = {};
const FontDesc Font20 = {Font20_Table, 14, 20};
