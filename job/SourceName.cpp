/*
 * Only the text after the last slash is examined, so a dot in a folder name never counts as the
 * extension.
 */
#include "job/SourceName.h"

namespace tv {

bool IsSourceName(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view ext = name.substr(dot);
    return ext == ".avi" || ext == ".avs";
}

}  // namespace tv
