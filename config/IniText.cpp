/*
 * Reads and edits INI text line by line, under the rules stated in the header. The helpers split
 * text into lines, with LineAt keeping each line's end apart from its content, and sort each line
 * into header, key or other. IniSnapshot runs these helpers over text fed in pieces, carrying an
 * unfinished line from one piece to the next and keeping per-key state across sections.
 * SetIniValue finds a section and key with FindSection and FindKey and splices the new value into
 * a copy of the text.
 */
#include "config/IniText.h"

namespace tv {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only ASCII letters fold, so names that differ only in the case of non-ASCII letters do not
// match.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    }
    return true;
}

// One line of the text: [begin, end) is its content, next the start of the following line.
struct Line {
    size_t begin = 0;
    size_t end = 0;
    size_t next = 0;
    bool hasEnd = false;  // ends with a line end
};

// For "a\r\nb" at 0, the "\n" is at 2, so next is 3 and end drops the "\r" to 1, giving the
// content "a". The last line has no "\n": it ends, and the next line starts, at the text's size,
// and a lone trailing "\r" is dropped there too.
Line LineAt(std::string_view text, size_t pos) {
    Line l;
    l.begin = pos;
    const size_t nl = text.find('\n', pos);
    l.hasEnd = nl != std::string_view::npos;
    l.end = l.hasEnd ? nl : text.size();
    l.next = l.hasEnd ? nl + 1 : text.size();
    if (l.end > pos && text[l.end - 1] == '\r')
        --l.end;
    return l;
}

std::string_view Content(std::string_view text, const Line& l) {
    return text.substr(l.begin, l.end - l.begin);
}

// Anything after the first "]" is ignored, so "[Meta] ; note" names Meta. "[]" is a header with an
// empty name, and it still ends the section before it.
bool IsHeader(std::string_view line, std::string_view* name) {
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i == line.size() || line[i] != '[')
        return false;
    const size_t close = line.find(']', i + 1);
    if (close == std::string_view::npos)
        return false;
    *name = Trim(line.substr(i + 1, close - i - 1));
    return true;
}

// A key line (the caller has ruled out a header): its name and the place of its "=".
bool IsKey(std::string_view line, std::string_view* name, size_t* equals) {
    // Only the first "=" splits the line, so "a=b=c" is key a with value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    *name = Trim(line.substr(0, eq));
    *equals = eq;
    return !name->empty();
}

// Where a section's lines are: the first header of that name.
struct SectionPlace {
    bool found = false;
    size_t header = 0;     // start of the header line
    size_t bodyBegin = 0;  // the line after the header
    size_t bodyEnd = 0;    // the next header, or the end of the text
};

// The body ends at the next header of any name, including a repeat of the same name, so only the
// first section of a name is ever searched.
SectionPlace FindSection(std::string_view text, std::string_view section) {
    SectionPlace place;
    for (size_t pos = 0; pos < text.size();) {
        const Line l = LineAt(text, pos);
        std::string_view name;
        if (IsHeader(Content(text, l), &name)) {
            if (place.found) {
                place.bodyEnd = l.begin;
                return place;
            }
            if (SameName(name, section)) {
                place.found = true;
                place.header = l.begin;
                place.bodyBegin = l.next;
            }
        }
        pos = l.next;
    }
    place.bodyEnd = text.size();
    return place;
}

// The first key of that name in [begin, end), or the line after the last key there.
struct KeyPlace {
    bool found = false;
    Line line;
    size_t equals = 0;  // offset of "=" in the text
};

// Every non-matching key line updates *lastKey. On a miss it therefore holds the range's last key,
// and if the range has no key the caller's starting value (the header) is kept. On a hit the scan
// stops at the first key of that name.
KeyPlace FindKey(std::string_view text, size_t begin, size_t end, std::string_view key,
                 Line* lastKey) {
    KeyPlace place;
    for (size_t pos = begin; pos < end;) {
        const Line l = LineAt(text, pos);
        const std::string_view content = Content(text, l);
        std::string_view name;
        size_t eq = 0;
        if (!IsHeader(content, &name) && IsKey(content, &name, &eq)) {
            if (SameName(name, key)) {
                place.found = true;
                place.line = l;
                place.equals = l.begin + eq;
                return place;
            }
            if (lastKey)
                *lastKey = l;
        }
        pos = l.next;
    }
    return place;
}

std::string_view LineEndOf(std::string_view text, const Line& l) {
    return text.substr(l.end, l.next - l.end);
}

}  // namespace

IniSnapshot::IniSnapshot(std::vector<IniKey> keys) {
    entries_.reserve(keys.size());
    for (IniKey& k : keys) {
        Entry e;
        e.name = std::move(k);
        entries_.push_back(std::move(e));
    }
}

IniSnapshot::IniSnapshot(std::vector<IniKey> keys, std::string_view text)
    : IniSnapshot(std::move(keys)) {
    Feed(text);
    Finish();
}

// A line that lies wholly inside one piece is passed on as a view, with no copy. Only a line split
// across pieces is gathered in partial_, so memory is bounded by the longest line.
void IniSnapshot::Feed(std::string_view piece) {
    while (!piece.empty()) {
        const size_t nl = piece.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(piece);
            return;
        }
        if (partial_.empty()) {
            Line(piece.substr(0, nl));
        } else {
            partial_.append(piece.substr(0, nl));
            Line(partial_);
            partial_.clear();
        }
        piece.remove_prefix(nl + 1);
    }
}

// Without this call, a last line that lacks "\n" would never be read.
void IniSnapshot::Finish() {
    if (!partial_.empty())
        Line(partial_);
    partial_.clear();
}

// A header closes every section an entry was inside: Inside becomes Done and never NotSeen again,
// so a later section of the same name cannot supply a value. The header also opens the section for
// entries still NotSeen. inside_ stays true only while some entry of the current section still
// lacks its value, so once all are found, key lines are skipped without being parsed.
void IniSnapshot::Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string_view name;
    if (IsHeader(line, &name)) {
        inside_ = false;
        for (Entry& e : entries_) {
            if (e.state == State::Inside)
                e.state = State::Done;
            else if (e.state == State::NotSeen && SameName(name, e.name.section))
                e.state = State::Inside;
            inside_ = inside_ || (e.state == State::Inside && !e.found);
        }
        return;
    }
    size_t eq = 0;
    if (!inside_ || !IsKey(line, &name, &eq))
        return;
    inside_ = false;
    for (Entry& e : entries_) {
        if (e.state == State::Inside && !e.found && SameName(name, e.name.key)) {
            e.found = true;
            // The value is copied into the entry, because the viewed line lies in the caller's
            // piece or in partial_, and both change after this call.
            e.value = Trim(line.substr(eq + 1));
        }
        inside_ = inside_ || (e.state == State::Inside && !e.found);
    }
}

// The returned view points into the entry, so it is valid only while the snapshot lives. If a key
// was asked for twice, the first entry answers.
bool IniSnapshot::Find(std::string_view section, std::string_view key,
                       std::string_view* value) const {
    for (const Entry& e : entries_) {
        if (e.found && SameName(e.name.section, section) && SameName(e.name.key, key)) {
            *value = e.value;
            return true;
        }
    }
    return false;
}

// Both ends must carry the same quote: "'x'" gives x, while "\"x'" or a lone quote stays as it is.
std::string_view StripQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string SetIniValue(const std::string& textIn, std::string_view section, std::string_view key,
                        std::string_view value) {
    const std::string_view text = textIn;
    const Line first = LineAt(text, 0);
    // Added lines take their end from the first line. When the text is empty or is one unended
    // line, they take "\n".
    const std::string_view fileEnd = first.hasEnd ? LineEndOf(text, first) : "\n";

    const SectionPlace s = FindSection(text, section);
    if (s.found) {
        Line after = LineAt(text, s.header);  // the header, until a key follows it
        const KeyPlace k = FindKey(text, s.bodyBegin, s.bodyEnd, key, &after);
        std::string out;
        // The text up to and including "=" stays, the old value and its blanks go, and the line
        // end stays: "Key = old\r\n" becomes "Key =new\r\n".
        if (k.found) {
            out.reserve(text.size() + value.size());
            out.append(text.substr(0, k.equals + 1));
            out.append(value);
            out.append(text.substr(k.line.end));
            return out;
        }
        std::string_view lineEnd = after.hasEnd ? LineEndOf(text, after) : fileEnd;
        out.reserve(text.size() + key.size() + value.size() + 4);
        out.append(text.substr(0, after.next));
        // A last line with no end gets one first. For "[S]\nA=1", adding B=v gives
        // "[S]\nA=1\nB=v\n".
        if (!after.hasEnd)
            out.append(lineEnd);
        out.append(key).append("=").append(value).append(lineEnd);
        out.append(text.substr(after.next));
        return out;
    }

    std::string out = textIn;
    if (!out.empty()) {
        if (out.back() != '\n')
            out.append(fileEnd);
        // Two blank lines before the new section, counting those already at the end.
        const std::string_view o = out;
        int blank = 0;
        // Each pass takes the last line not yet counted, together with its end. Only a line that
        // is exactly "\n" or "\r\n" counts, so a line of spaces stops the count. For "a=1\n\n",
        // one blank line is found and one more end is added.
        for (size_t end = o.size(); blank < 2 && end > 0; ++blank) {
            const size_t prev = end >= 2 ? o.rfind('\n', end - 2) : std::string_view::npos;
            const size_t begin = prev == std::string_view::npos ? 0 : prev + 1;
            const std::string_view line = o.substr(begin, end - begin);
            if (line != "\n" && line != "\r\n")
                break;
            end = begin;
        }
        for (; blank < 2; ++blank)
            out.append(fileEnd);
    }
    out.append("[").append(section).append("]").append(fileEnd);
    out.append(key).append("=").append(value).append(fileEnd);
    return out;
}

}  // namespace tv
