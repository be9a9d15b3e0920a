#include "tools/batch/BatchLine.h"

namespace tv {

std::vector<BatchCommand> SplitBatchLine(const std::string& line, std::string* error) {
    std::vector<BatchCommand> pipeline(1);
    std::string arg;
    bool inArg = false, quoted = false;
    auto endArg = [&] {
        if (inArg)
            pipeline.back().push_back(arg);
        arg.clear();
        inArg = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            arg += '%';
            inArg = true;
            ++i;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            endArg();
        } else if (!quoted && c == '|') {
            endArg();
            pipeline.emplace_back();
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (quoted) {
        *error = "a double quote is not closed";
        return {};
    }
    endArg();
    if (pipeline.size() == 1 && pipeline[0].empty())
        return {};
    for (const auto& c : pipeline) {
        if (c.empty()) {
            *error = "a \"|\" has no program on one side";
            return {};
        }
    }
    return pipeline;
}

}  // namespace tv
