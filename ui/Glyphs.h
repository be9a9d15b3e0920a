#pragma once

#include <QIcon>

namespace tv {

// The small pictures of the glyph buttons and the window icon, painted at run time.
QIcon OpenGlyph();      // an open folder
QIcon SettingsGlyph();  // three sliders
QIcon HelpGlyph();      // a question mark in a blue disc
QIcon AppIcon();        // a film frame with a play mark

}  // namespace tv
