#pragma once

#include <string>

namespace tv {

// Directory of the running executable, with a trailing '/'.
std::string ExeDir();
// File name of the running executable (no folder).
std::string ExeName();

// The settings file's name for an executable: its name with the extension replaced by ".ini"
// ("Tessavel" and "Tessavel.bin" both use "Tessavel.ini").
std::string SettingsFileName(const std::string& exeName);

// Absolute paths of the tools placed beside the executable and of the work files.
// Every directory member ends with '/'.
struct ToolPaths {
    std::string exeDir;
    std::string toolsDir;

    std::string mediaInfo;
    std::string x264;
    std::string neroAacEnc;
    std::string mp4Box;
    std::string wavi;
    std::string batch;  // our batch interpreter

    std::string workDir;  // normally exeDir + "tools/temp/"
    std::string videoStream;
    std::string probeStream;
    std::string audioBatch;
    std::string probeBatch;
    std::string script;
    std::string probeResult;
    std::string audioStream;
    std::string statsFile;
    std::string debugLog;

    std::string settingsFile;  // exeDir + SettingsFileName(exe name)

    // Paths for an executable in exeDir named exeName. When exeDir cannot be written, the
    // settings file and the work folder move to the user's XDG config and cache folders.
    static ToolPaths For(const std::string& exeDir, const std::string& exeName);
    // The same with the work folder given explicitly (a front end that needs one of its own).
    static ToolPaths WithWorkDir(const std::string& exeDir, const std::string& exeName,
                                 const std::string& workDir);
    // For the running executable.
    static ToolPaths ForRunningExe();

    // Creates the work folder if it is missing; false when it cannot be made.
    bool EnsureWorkDir() const;
};

// True when a file can be created in dir.
bool DirIsWritable(const std::string& dir);

}  // namespace tv
