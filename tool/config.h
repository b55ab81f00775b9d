// The configuration file reader: the whole file is held as lines, and
// sections and keys are looked up in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavotool {

// One heap copy of a text, or none.
class OwnedString {
public:
    bool set(const char* text);
    const char* get() const { return text_.get(); }

private:
    std::unique_ptr<char[]> text_;
};

class LineTable {
public:
    static constexpr int kMaxLines = 1000;
    static constexpr size_t kMaxLineLength = 1023;

    // 1 when the file was read whole; 0 when it could not be opened or breaks
    // the line limits. The table is emptied first.
    int load(const char* path);
    // The new line's index, or -1 when the table is full.
    int append(const char* text);
    void clear();
    int count() const { return count_; }
    const char* line(int i) const { return slots_[i].get(); }

private:
    OwnedString slots_[kMaxLines + 1];
    int count_ = 0;
};

class ConfigFile {
public:
    enum : int { TRIM_LEADING = 1, TRIM_TRAILING = 2, TRIM_ALL = 4 };
    static constexpr size_t kPathSize = 1000;

    bool open(const char* path);
    void close() { open_ = false; }
    void rewind() { cursor_ = 0; }
    bool isOpen() const { return open_; }
    const char* path() const { return path_; }
    bool findSection(const char* name);
    // The next section header's name, cut to size - 1 characters.
    bool nextSection(char* name, size_t size);
    // The key's value in the current section, cut to size - 1 characters.
    bool getString(const char* key, char* out, size_t size, int flags);
    bool getBool(const char* key, int16_t& out);

private:
    LineTable lines_;
    char path_[kPathSize] = {};
    int32_t cursor_ = 0;
    bool open_ = false;
};

// A line whose first character other than blanks and line ends is "#", "/"
// or ";".
bool isCommentLine(const char* line);
// A line whose first character other than blanks is "[".
bool isSectionHeader(const char* line);

}  // namespace tavotool
