#pragma once

#include <string>

#include "platform/AvsInterface.h"

namespace tv {

// The frame server library (tools/libavisynth.so) loaded at run time, as Debian's x264 loads it:
// by dlopen, each function looked up by its name. Unloaded again when the object goes.
class AvsLibrary {
  public:
    AvsLibrary() = default;
    ~AvsLibrary();
    AvsLibrary(const AvsLibrary&) = delete;
    AvsLibrary& operator=(const AvsLibrary&) = delete;

    // Loads the library at path and looks up every function below. False with *error naming
    // the file and what is wrong (cannot be loaded, a function is missing).
    bool Load(const std::string& path, std::string* error);

    decltype(&::avs_create_script_environment) create_script_environment = nullptr;
    decltype(&::avs_delete_script_environment) delete_script_environment = nullptr;
    decltype(&::avs_get_error) get_error = nullptr;
    decltype(&::avs_function_exists) function_exists = nullptr;
    decltype(&::avs_invoke) invoke = nullptr;
    decltype(&::avs_release_value) release_value = nullptr;
    decltype(&::avs_take_clip) take_clip = nullptr;
    decltype(&::avs_release_clip) release_clip = nullptr;
    decltype(&::avs_clip_get_error) clip_get_error = nullptr;
    decltype(&::avs_get_video_info) get_video_info = nullptr;
    decltype(&::avs_get_frame) get_frame = nullptr;
    decltype(&::avs_release_video_frame) release_video_frame = nullptr;
    decltype(&::avs_get_audio) get_audio = nullptr;

  private:
    void* handle_ = nullptr;
};

// The library's path in a tools folder (toolsDir ends with '/').
std::string AvsLibraryPath(const std::string& toolsDir);

// The start-up check of the frame server: loads the library, makes a script environment of the
// interface version x264 asks for and asks "VersionNumber" (and "VersionString", when there is
// one). True with *version ("2.60, Tessavel frame server ..."); false with *error saying why.
bool CheckFrameServer(const std::string& libraryPath, std::string* version, std::string* error);

}  // namespace tv
