// Placeholder until the font generator writes this file: every glyph blank.
#include "fonts/fonts.h"

const uint8_t Font8_Table[font_table_size(5, 8)] = {};
const FontDesc Font8 = {Font8_Table, 5, 8};
