// Placeholder until the font generator writes this file: every glyph blank.
#include "fonts/fonts.h"

const uint8_t Font12_Table[font_table_size(7, 12)] = {};
const FontDesc Font12 = {Font12_Table, 7, 12};
