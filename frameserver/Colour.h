#pragma once

#include <string>

#include "frameserver/Clip.h"

namespace tv::fs {

// x264's name of a code point (--colormatrix, --colorprim, --transfer), empty when x264 has
// none for it (unspecified, reserved).
std::string X264MatrixName(int code);
std::string X264PrimariesName(int code);
std::string X264TransferName(int code);

// The code point of an x264 name, -1 for a name x264 does not know, 2 for "undef".
int X264MatrixCode(const std::string& name);
int X264PrimariesCode(const std::string& name);
int X264TransferCode(const std::string& name);

// The matrix a picture without a colour description was made with, as players guess it (mpv's
// rule): BT.709 for HD sizes, from 1280 columns or more than 576 lines up, else BT.601.
int GuessMatrix(int width, int height);

// "BT.2020 primaries, SMPTE 2084 (PQ) transfer": the parts of d that are specified, for messages.
std::string Describe(const ColourDescription& d);

// HDR transfers: SMPTE 2084 (PQ) and ARIB STD-B67 (HLG).
bool IsHdrTransfer(int code);

}  // namespace tv::fs
