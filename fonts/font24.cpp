// Placeholder until the font generator writes this file: every glyph blank.
#include "fonts/fonts.h"

const uint8_t Font24_Table[font_table_size(17, 24)] = {};
const FontDesc Font24 = {Font24_Table, 17, 24};
