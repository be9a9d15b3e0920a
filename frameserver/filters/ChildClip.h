#pragma once

#include "frameserver/Clip.h"

namespace tv::fs {

// A filter's clip: passes everything to the child unless the filter says otherwise. Its video
// starts as the child's, for the filter to change.
class ChildClip : public Clip {
  public:
    explicit ChildClip(ClipPtr child) : child_(std::move(child)), video_(child_->Video()) {}
    const VideoInfo& Video() const override { return video_; }
    const AudioInfo& Audio() const override { return child_->Audio(); }
    FramePtr GetFrame(int64_t n) override { return child_->GetFrame(n); }
    std::unique_ptr<AudioReader> OpenAudio() override { return child_->OpenAudio(); }

  protected:
    ClipPtr child_;
    VideoInfo video_;
};

}  // namespace tv::fs
