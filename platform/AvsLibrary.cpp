/*
 * Loads the frame server library with dlopen and fills AvsLibrary's function pointers by looking
 * each one up by name. CheckFrameServer then uses the library to prove it can serve x264: every
 * name x264 looks up must resolve, a script environment of interface version 2 must open without
 * error, and "VersionNumber" must return a positive number. Load must succeed before any pointer
 * is called, and its handle stays open until the object is destroyed or Load runs again. The
 * version text is the number with two decimals, followed by VersionString's text when that
 * function exists.
 */
#include "platform/AvsLibrary.h"

#include <dlfcn.h>

#include <cstdio>

namespace tv {

namespace {

// Every function Debian's x264 looks up in the library. x264 goes on without some of them and
// then reads the frame's memory the way AviSynth lays it out, which ours does not: all of them
// must be there.
constexpr const char* kX264Functions[] = {
    "avs_clip_get_error",
    "avs_create_script_environment",
    "avs_delete_script_environment",
    "avs_get_error",
    "avs_get_frame",
    "avs_get_video_info",
    "avs_function_exists",
    "avs_invoke",
    "avs_release_clip",
    "avs_release_value",
    "avs_release_video_frame",
    "avs_take_clip",
    "avs_is_yv24",
    "avs_is_yv16",
    "avs_is_yv12",
    "avs_is_yv411",
    "avs_is_y8",
    "avs_get_pitch_p",
    "avs_get_read_ptr_p",
    "avs_is_rgb48",
    "avs_is_rgb64",
    "avs_is_yuv444p16",
    "avs_is_yuv422p16",
    "avs_is_yuv420p16",
    "avs_is_y16",
    "avs_is_444",
    "avs_is_422",
    "avs_is_420",
    "avs_is_y",
};

// Stores the looked-up symbol in the typed slot. On failure the slot is null and *error names both
// the file and the symbol.
template <typename F>
bool Find(void* handle, const char* name, F* slot, const std::string& path, std::string* error) {
    *slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (*slot)
        return true;
    if (error)
        *error = path + " has no function " + name;
    return false;
}

}  // namespace

AvsLibrary::~AvsLibrary() {
    if (handle_)
        ::dlclose(handle_);
}

bool AvsLibrary::Load(const std::string& path, std::string* error) {
    // A second Load first gives up the library opened by the earlier one.
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
    // RTLD_NOW resolves every symbol while loading, so a missing dependency fails here instead of
    // at a later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        if (error)
            *error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    // The && chain stops at the first missing function, so *error names only that one.
    const bool all =
        Find(handle, "avs_create_script_environment", &create_script_environment, path, error) &&
        Find(handle, "avs_delete_script_environment", &delete_script_environment, path, error) &&
        Find(handle, "avs_get_error", &get_error, path, error) &&
        Find(handle, "avs_function_exists", &function_exists, path, error) &&
        Find(handle, "avs_invoke", &invoke, path, error) &&
        Find(handle, "avs_release_value", &release_value, path, error) &&
        Find(handle, "avs_take_clip", &take_clip, path, error) &&
        Find(handle, "avs_release_clip", &release_clip, path, error) &&
        Find(handle, "avs_clip_get_error", &clip_get_error, path, error) &&
        Find(handle, "avs_get_video_info", &get_video_info, path, error) &&
        Find(handle, "avs_get_frame", &get_frame, path, error) &&
        Find(handle, "avs_release_video_frame", &release_video_frame, path, error) &&
        Find(handle, "avs_get_audio", &get_audio, path, error);
    if (!all) {
        ::dlclose(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

std::string AvsLibraryPath(const std::string& toolsDir) {
    return toolsDir + "libavisynth.so";
}

bool CheckFrameServer(const std::string& libraryPath, std::string* version, std::string* error) {
    AvsLibrary library;
    if (!library.Load(libraryPath, error))
        return false;
    // RTLD_NOLOAD takes a second reference to the library Load already opened, without loading it
    // again. When this returns null, the loop below checks nothing.
    void* handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    for (const char* name : kX264Functions) {
        // Load looks up only the thirteen functions this program calls; this loop checks the rest
        // of the list that x264 needs.
        if (handle && !::dlsym(handle, name)) {
            if (error)
                *error = libraryPath + " has no function " + name;
            ::dlclose(handle);
            return false;
        }
    }
    if (handle)
        ::dlclose(handle);

    // AVS_INTERFACE_25 (2) is the version x264 asks for, so the check runs the way x264 will.
    AVS_ScriptEnvironment* env = library.create_script_environment(AVS_INTERFACE_25);
    if (!env) {
        if (error)
            *error = libraryPath + ": no script environment could be made";
        return false;
    }
    // Deletes the environment on every return below, the error returns included.
    struct Session {
        AvsLibrary& library;
        AVS_ScriptEnvironment* env;
        ~Session() { library.delete_script_environment(env); }
    } session{library, env};
    if (const char* why = library.get_error(env)) {
        if (error)
            *error = libraryPath + ": " + why;
        return false;
    }
    if (!library.function_exists(env, "VersionNumber")) {
        if (error)
            *error = libraryPath + ": the frame server does not tell its version";
        return false;
    }
    // An empty array value calls a function with no arguments; it is reused for VersionString.
    AVS_Value none;
    none.type = 'a';
    none.array_size = 0;
    none.d.array = nullptr;
    AVS_Value number = library.invoke(env, "VersionNumber", none, nullptr);
    // Both int and float results are accepted. The value and any error text are taken before
    // release_value. !(value > 0) also rejects 0, negatives and NaN.
    const bool isNumber = number.type == 'f' || number.type == 'i';
    const double value = number.type == 'f' ? number.d.floating_pt : number.d.integer;
    const std::string why = number.type == 'e' && number.d.string ? number.d.string : "";
    library.release_value(number);
    if (!isNumber || !(value > 0)) {
        if (error)
            *error = libraryPath + ": the frame server does not tell its version" +
                     (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    char text[32];
    // For example, 2.6 becomes "2.60".
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string found = text;
    if (library.function_exists(env, "VersionString")) {
        AVS_Value name = library.invoke(env, "VersionString", none, nullptr);
        if (name.type == 's' && name.d.string)
            found += std::string(", ") + name.d.string;
        library.release_value(name);
    }
    if (version)
        *version = found;
    return true;
}

}  // namespace tv
