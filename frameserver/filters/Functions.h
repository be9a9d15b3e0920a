#pragma once

#include "frameserver/FunctionTable.h"

namespace tv::fs {

// Each filter file adds its script functions to the table.
void AddAviSource(FunctionTable& table);
void AddAssumeFps(FunctionTable& table);
void AddCrop(FunctionTable& table);
void AddSpline64Resize(FunctionTable& table);
void AddClipProperties(FunctionTable& table);  // Width, Height, FrameCount, Last

}  // namespace tv::fs
