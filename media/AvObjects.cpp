/*
 * Runs three FFmpeg creation calls and leaves the object in the caller's owning handle only when
 * the call succeeds. Otherwise the handle is empty, and FFmpeg's code is returned unchanged.
 */
#include "media/AvObjects.h"

namespace tv::av {

int OpenInput(InputFormatPtr* out, const std::string& url, const AVInputFormat* format,
              Dictionary* options) {
    AVFormatContext* raw = nullptr;
    const int r =
        avformat_open_input(&raw, url.c_str(), format, options ? options->Address() : nullptr);
    out->reset(r < 0 ? nullptr : raw);
    return r;
}

int AllocOutput(OutputFormatPtr* out, const char* formatName, const std::string& url) {
    AVFormatContext* raw = nullptr;
    const int r = avformat_alloc_output_context2(&raw, nullptr, formatName, url.c_str());
    out->reset(r < 0 ? nullptr : raw);
    // A non-negative result without a context becomes ENOMEM, so callers need only test for a
    // negative code.
    if (r >= 0 && !raw)
        return AVERROR(ENOMEM);
    return r;
}

int MakeResampler(SwrPtr* out, const AVChannelLayout& outLayout, AVSampleFormat outFormat,
                  int outRate, const AVChannelLayout& inLayout, AVSampleFormat inFormat,
                  int inRate) {
    SwrContext* raw = nullptr;
    int r =
        swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout*>(&outLayout), outFormat, outRate,
                            const_cast<AVChannelLayout*>(&inLayout), inFormat, inRate, 0, nullptr);
    // The handle owns the context before swr_init, so a failed init frees it through SwrDeleter.
    out->reset(raw);
    if (r >= 0)
        r = swr_init(raw);
    if (r < 0)
        out->reset();
    return r;
}

}  // namespace tv::av
