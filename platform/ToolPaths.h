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

// Where the program's tools and help sit. A portable copy keeps them beside the executable
// (EXE_DIR/tools/, EXE_DIR/Help.chm); an installed one keeps them in the prefix the executable
// was installed to (PREFIX/libexec/tessavel/tools/, PREFIX/share/doc/tessavel/Help.chm for an
// executable in PREFIX/bin/).
struct ProgramLayout {
    bool installed = false;
    std::string toolsDir;  // ends with '/'
    std::string docDir;    // ends with '/'; holds Help.chm and the same help as HTML in help/
};

// The layout of an executable in exeDir: installed when exeDir has no tools folder and the
// prefix above it has the installed one; otherwise portable (even when neither exists).
ProgramLayout LayoutFor(const std::string& exeDir);

// Absolute paths of the tools, the help and the work files. Every directory member ends with
// '/'.
struct ToolPaths {
    std::string exeDir;
    std::string toolsDir;
    bool installed = false;  // the tools came from the installed prefix, not from exeDir

    std::string helpFile;   // Help.chm
    std::string helpIndex;  // the first page of the help as HTML (help/index.html beside it)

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

    // Paths for an executable in exeDir named exeName. When exeDir cannot be written, or the
    // program is an installed one (whose folders belong to the system, even where root could
    // write them), the settings file and the work folder move to the user's XDG config and
    // cache folders.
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
