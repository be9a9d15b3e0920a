/*
 * Decides how help is shown by reading the XDG folders and desktop files directly. SplitDirs and
 * HomeDir turn XDG environment variables into absolute folders, ApplicationDirs lists the
 * applications folders to search, and FindDesktopFile maps a desktop id to an installed file.
 * DefaultApplicationFor walks the mimeapps.list and defaults.list files, most personal first,
 * reading their [Default Applications] group with GroupValues, and falls back to scanning every
 * .desktop file's MimeType. ChmViewerRegistered asks this for each CHM type, and HelpDocument uses
 * its answer to pick the CHM or the HTML index.
 */
#include "platform/desktop/HelpViewer.h"

#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>

namespace tv {

namespace {

// Uses fallback only when the variable is unset or empty, and drops relative entries, so
// "/a:rel:/b" gives {"/a", "/b"}.
QStringList SplitDirs(const char* var, const QString& fallback) {
    QStringList out;
    const QString value = qEnvironmentVariable(var);
    for (const QString& d : (value.isEmpty() ? fallback : value).split(QLatin1Char(':')))
        if (d.startsWith(QLatin1Char('/')))
            out << d;
    return out;
}

// A relative value is ignored like an unset one, so XDG_CONFIG_HOME="cfg" still gives
// "$HOME/.config".
QString HomeDir(const char* var, const char* underHome) {
    const QString value = qEnvironmentVariable(var);
    if (value.startsWith(QLatin1Char('/')))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(underHome);
}

// The XDG data folders' "applications" subfolders, the user's first.
QStringList ApplicationDirs() {
    // The user's folder comes first, so FindDesktopFile finds a personal entry before a system one
    // with the same id.
    QStringList dirs{HomeDir("XDG_DATA_HOME", ".local/share") + QStringLiteral("/applications")};
    for (const QString& d :
         SplitDirs("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
        dirs << d + QStringLiteral("/applications");
    return dirs;
}

// The installed desktop file of id ("xchm.desktop"; "kde-okular.desktop" may sit in kde/),
// or "".
QString FindDesktopFile(const QString& id) {
    for (const QString& dir : ApplicationDirs()) {
        QString rel = id;
        for (;;) {
            const QString path = dir + QLatin1Char('/') + rel;
            if (QFileInfo(path).isFile())
                return path;
            const int dash = rel.indexOf(QLatin1Char('-'));
            if (dash < 0)
                break;
            // On a miss the leftmost remaining dash becomes '/', so "a-b-c.desktop" is tried as
            // "a/b-c.desktop" and then as "a/b/c.desktop". The loop ends when no dash is left.
            rel[dash] = QLatin1Char('/');
        }
    }
    return QString();
}

// The values of key in the given group of an ini-like file, split at ';'.
QStringList GroupValues(const QString& file, const QString& group, const QString& key) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&f);
    bool inGroup = false;
    const QString header = QLatin1Char('[') + group + QLatin1Char(']');
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Every header line decides anew, so a group that appears twice is read in both
            // places.
            inGroup = line == header;
            continue;
        }
        if (!inGroup)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        // eq > 0 skips a line that starts with '='. Keys are compared whole after trimming, so
        // "MimeType = a;b" matches and "MimeTypes=" does not. Only the first matching line is
        // used. A missing file, group or key gives an empty list.
        if (eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    }
    return {};
}

}  // namespace

bool OpenWithDesktop(const QString& path) {
    // QUrl::fromLocalFile builds a file URL, so characters such as '#' or spaces in the path are
    // not read as URL syntax.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QStringList ChmMimeTypes() {
    return {QStringLiteral("application/vnd.ms-htmlhelp"), QStringLiteral("application/x-chm")};
}

QString DefaultApplicationFor(const QString& mimeType) {
    // The defaults, most personal first.
    QStringList lists;
    // A value such as "ubuntu:GNOME" yields ubuntu-mimeapps.list and gnome-mimeapps.list
    // (lower-cased), and each is tried before the plain mimeapps.list of the same config folder.
    const QString desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower();
    const QString configHome = HomeDir("XDG_CONFIG_HOME", ".config");
    QStringList configDirs{configHome};
    configDirs << SplitDirs("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    for (const QString& dir : configDirs) {
        for (const QString& d : desktops.split(QLatin1Char(':'), Qt::SkipEmptyParts))
            lists << dir + QLatin1Char('/') + d + QStringLiteral("-mimeapps.list");
        lists << dir + QStringLiteral("/mimeapps.list");
    }
    // The data folders' lists come after every config folder's lists.
    for (const QString& dir : ApplicationDirs())
        lists << dir + QStringLiteral("/mimeapps.list") << dir + QStringLiteral("/defaults.list");
    for (const QString& list : lists) {
        for (const QString& id :
             GroupValues(list, QStringLiteral("Default Applications"), mimeType)) {
            // An id that is named but not installed is skipped and the next id or list is tried,
            // so a stale default does not hide a working one.
            if (!FindDesktopFile(id).isEmpty())
                return id;
        }
    }

    // Else any installed application that says it opens the type.
    for (const QString& dir : ApplicationDirs()) {
        // Subfolders are searched and the paths sorted, so the answer does not depend on directory
        // order. A match at kde/okular.desktop is returned as the id "kde-okular.desktop", the
        // reverse of FindDesktopFile's mapping.
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files,
                        QDirIterator::Subdirectories);
        QStringList found;
        while (it.hasNext())
            found << it.next();
        found.sort();
        for (const QString& path : found) {
            if (GroupValues(path, QStringLiteral("Desktop Entry"), QStringLiteral("MimeType"))
                    .contains(mimeType))
                return QString(path)
                    .mid(dir.size() + 1)
                    .replace(QLatin1Char('/'), QLatin1Char('-'));
        }
    }
    return QString();
}

// Each call rereads the files, and it stops at the first type that has an application.
bool ChmViewerRegistered() {
    for (const QString& type : ChmMimeTypes())
        if (!DefaultApplicationFor(type).isEmpty())
            return true;
    return false;
}

QString HelpDocument(const QString& chmPath, const QString& htmlIndex, bool chmViewer) {
    // When chmViewer is false but htmlIndex is missing, the CHM is still returned, so help always
    // has a document to hand over.
    if (chmViewer || !QFileInfo(htmlIndex).isFile())
        return chmPath;
    return htmlIndex;
}

}  // namespace tv
