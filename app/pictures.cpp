// Placeholder until the picture generator writes this file: all white.
#include "app/pictures.h"

const uint8_t gImage_0[kFrameBytes] = {};
const uint8_t gImage_1[kFrameBytes] = {};
const uint8_t gImage_basemap[kFrameBytes] = {};
const uint8_t Num[10 * kGlyphBytes] = {};
const uint8_t gImage_numdot[kGlyphBytes] = {};
