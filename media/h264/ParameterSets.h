#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tv::h264 {

// What the reader needs of a sequence parameter set: picture size and shape, the picture order
// count's rules and the VUI's timing and reordering depth.
struct Sps {
    int profile = 0, constraints = 0, level = 0, id = 0;
    int chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 4;
    int pocType = 0, log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int offsetForNonRefPic = 0, offsetForTopToBottomField = 0;
    std::vector<int> offsetForRefFrame;
    int maxNumRefFrames = 0;
    bool frameMbsOnly = true;
    int width = 0, height = 0;
    int sarNum = 1, sarDen = 1;
    bool timing = false;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    bool bitstreamRestriction = false;
    int maxNumReorderFrames = -1, maxDecFrameBuffering = -1;
    int ChromaArrayType() const { return separateColourPlane ? 0 : chromaFormat; }
};

// What the reader needs of a picture parameter set.
struct Pps {
    int id = 0, spsId = 0;
    bool entropyCodingMode = false;  // CABAC
    bool bottomFieldPicOrderInFramePresent = false;
    int numRefIdxL0 = 1, numRefIdxL1 = 1;
    bool weightedPred = false;
    int weightedBipredIdc = 0;
    bool redundantPicCntPresent = false;
    bool deblockingFilterControlPresent = false;
};

// A coded slice's header, read to its end (so that a slice cut inside its header is noticed);
// the fields kept are those that picture order and picture boundaries depend on.
struct SliceHeader {
    int nalType = 0, nalRefIdc = 0;
    int firstMb = 0, sliceType = 0, ppsId = 0;
    int frameNum = 0;
    bool fieldPic = false, bottomField = false;
    int idrPicId = 0;
    int pocLsb = 0, deltaPocBottom = 0;
    int deltaPoc0 = 0, deltaPoc1 = 0;
    int redundantPicCnt = 0;
    bool mmco5 = false;
    bool IsIdr() const { return nalType == 5; }
};

using SpsMap = std::map<int, std::shared_ptr<Sps>>;
using PpsMap = std::map<int, std::shared_ptr<Pps>>;

// Parse a whole SPS or PPS NAL unit (header byte included); false with a message on error.
bool ParseSps(const std::vector<uint8_t>& nal, Sps* s, std::string* error);
bool ParsePps(const std::vector<uint8_t>& nal, Pps* p, std::string* error);

enum class SliceResult {
    kOk,
    kMissingPps,    // refers to a picture parameter set not seen
    kMissingSps,    // whose sequence parameter set was not seen
    kFieldPicture,  // a field, not a frame
    kInvalid,       // impossible values
    kTruncated,     // ends inside the header
};

// Parses the header of a coded slice NAL unit (type 1 or 5) with the parameter sets it refers to.
SliceResult ParseSliceHeader(const std::vector<uint8_t>& nal, const SpsMap& sps, const PpsMap& pps,
                             SliceHeader* s);

}  // namespace tv::h264
