#include "tool/config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace tavotool {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* skipBlanks(const char* s) {
    while (isBlank(*s)) s++;
    return s;
}

// Cuts to size - 1 characters and adds the NUL: with size 4, "volume" becomes "vol". The test for
// 0 also keeps size - 1 from wrapping round.
void copyCut(char* out, size_t size, const std::string& text) {
    if (size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

bool OwnedString::set(const char* text) {
    text_.reset();
    if (text) {
        size_t n = std::strlen(text) + 1;
        text_ = std::make_unique<char[]>(n);
        std::memcpy(text_.get(), text, n);
    }
    return text_ != nullptr;
}

void LineTable::clear() {
    for (int i = 0; i < count_; i++) slots_[i].set(nullptr);
    count_ = 0;
}

int LineTable::append(const char* text) {
    if (count_ >= kMaxLines) return -1;
    slots_[count_].set(text);
    return count_++;
}

int LineTable::load(const char* path) {
    clear();
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    std::string buf;
    bool ok = true;
    // A "#" line is dropped; the file is refused rather than cut when it
    // holds more lines, or longer ones, than the table takes.
    auto store = [&]() {
        const char* s = buf.c_str();
        while (*s == ' ') s++;
        if (*s != '#' && append(buf.c_str()) < 0) ok = false;
        buf.clear();
    };
    int c;
    while (ok && (c = std::fgetc(f)) != EOF) {
        // Either character ends a line, so a CR LF pair stores an extra empty line. Lookups pass
        // over it, but it takes one of the kMaxLines slots.
        if (c == '\n' || c == '\r') {
            store();
        } else if (buf.size() >= kMaxLineLength) {
            // 1023 characters fit; one more before the line end refuses the file.
            ok = false;
        } else {
            buf.push_back(char(c));
        }
    }
    // fgetc gives EOF for a read error too, so this keeps a half-read file from passing as whole.
    if (ok && std::ferror(f)) ok = false;
    if (ok && !buf.empty()) store();
    std::fclose(f);
    if (!ok) clear();
    return ok ? 1 : 0;
}

bool isCommentLine(const char* line) {
    const char* s = skipBlanks(line);
    return *s == '#' || *s == '/' || *s == ';';
}

bool isSectionHeader(const char* line) { return *skipBlanks(line) == '['; }

bool ConfigFile::open(const char* path) {
    open_ = false;
    cursor_ = 0;
    lines_.clear();
    if (std::strlen(path) >= kPathSize) return false;
    std::strcpy(path_, path);
    // A file with nothing but "#" lines leaves the table empty and counts as not opened.
    open_ = lines_.load(path) == 1 && lines_.count() > 0;
    return open_;
}

bool ConfigFile::findSection(const char* name) {
    size_t n = std::strlen(name);
    for (int i = 0; i < lines_.count(); i++) {
        const char* s = skipBlanks(lines_.line(i));
        // The bracket must follow the name at once: in a search for device1, [device10] has a 0 in
        // that place and is passed over.
        if (s[0] == '[' && std::strncmp(s + 1, name, n) == 0 && s[1 + n] == ']') {
            cursor_ = i + 1;
            return true;
        }
    }
    return false;
}

bool ConfigFile::nextSection(char* name, size_t size) {
    for (int i = cursor_; i < lines_.count(); i++) {
        const char* line = lines_.line(i);
        if (isCommentLine(line) || !isSectionHeader(line)) continue;
        // From the first "[" to the next one (or the line's end), less the
        // last character: the closing bracket of a plain header.
        const char* s = std::strchr(line, '[') + 1;
        const char* next = std::strchr(s, '[');
        std::string text(s, next ? next : s + std::strlen(s));
        if (!text.empty()) text.pop_back();
        copyCut(name, size, text);
        cursor_ = i + 1;
        return true;
    }
    cursor_ = 0;
    return false;
}

bool ConfigFile::getString(const char* key, char* out, size_t size, int flags) {
    for (int i = cursor_; i < lines_.count(); i++) {
        const char* line = lines_.line(i);
        // The next header ends the section, so a key from a later one is not found. out stays
        // untouched when the result is false.
        if (isSectionHeader(line)) return false;
        if (isCommentLine(line) || !std::strstr(line, key)) continue;

        const char* s = line;
        while (*s == '=') s++;
        std::string v;
        if (const char* eq = std::strchr(s, '=')) {
            s = eq + 1;
            while (*s == ';') s++;
            const char* end = std::strchr(s, ';');
            v.assign(s, end ? end : s + std::strlen(s));
        }
        if (flags & TRIM_LEADING) {
            size_t k = 0;
            while (k < v.size() && isBlank(v[k])) k++;
            v.erase(0, k);
        }
        if (flags & TRIM_TRAILING) {
            while (!v.empty() && isBlank(v.back())) v.pop_back();
        }
        if (flags & TRIM_ALL) {
            std::string w;
            for (char c : v)
                if (!isBlank(c)) w.push_back(c);
            v = w;
        }
        size_t q1 = v.find('"');
        size_t q2 = v.rfind('"');
        // Text outside the first and last quote is dropped; blanks between them survive unless
        // TRIM_ALL already took them out.
        if (q1 != std::string::npos && q2 != q1) v = v.substr(q1 + 1, q2 - q1 - 1);
        size_t hash = v.find('#');
        if (hash != std::string::npos) v.erase(hash);
        copyCut(out, size, v);
        return true;
    }
    return false;
}

// False covers both a missing key and a value that is neither word; out then keeps what it held.
bool ConfigFile::getBool(const char* key, int16_t& out) {
    char v[LineTable::kMaxLineLength + 1];
    if (!getString(key, v, sizeof v, TRIM_ALL)) return false;
    if (!strcasecmp(v, "TRUE") || !strcasecmp(v, "T")) {
        out = 1;
        return true;
    }
    if (!strcasecmp(v, "FALSE") || !strcasecmp(v, "F")) {
        out = 0;
        return true;
    }
    return false;
}

}  // namespace tavotool
