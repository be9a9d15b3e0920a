#pragma once

#include <QString>
#include <QStringList>

namespace tv {

// Hands a document to the desktop's default viewer (xdg-open on X11 desktops).
// False when no viewer could be asked; what the viewer then does is not checked.
bool OpenWithDesktop(const QString& path);

// The MIME types of compiled HTML help (the second is an older alias).
QStringList ChmMimeTypes();

// The desktop entry (such as "xchm.desktop") that opens files of mimeType by default, or "" when
// the desktop has none. Read as xdg-mime reads it: the [Default Applications] of mimeapps.list
// (and defaults.list) in the XDG config and data folders, in order, first entry that is
// installed; else the first installed application whose MimeType lists the type.
QString DefaultApplicationFor(const QString& mimeType);

// True when the desktop has an application registered for Help.chm.
bool ChmViewerRegistered();

// The document help opens: the CHM when a viewer for it is registered (or when there is no
// HTML copy to fall back to), else the first page of the same help as HTML, for the browser.
QString HelpDocument(const QString& chmPath, const QString& htmlIndex, bool chmViewer);

}  // namespace tv
