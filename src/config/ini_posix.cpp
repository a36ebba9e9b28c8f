// Profile access without Windows: a small INI reader and writer that gives
// the results the settings table relies on from the Windows profile API, as
// measured against Wine: sections and keys match without regard to case,
// values are trimmed of blanks and one pair of enclosing quotes, numbers are
// parsed like GetPrivateProfileIntA (sign, "0x"/"0o"/"0b" prefixes, digits
// modulo 2^32, only the first 29 characters), and a written file keeps its
// other lines and ends every line with CR LF as the profile API does.
#include "config/ini.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// GetPrivateProfileIntA reads the value into a 30-character buffer before
// it parses it, so only the first 29 characters count.
const uint32_t INT_TEXT_SIZE = 30;

uint32_t real_module_path(char *out, uint32_t size) {
    if (size == 0)
        return 0;
    ssize_t n = readlink("/proc/self/exe", out, size);
    if (n <= 0)
        return 0;
    if ((uint32_t)n >= size) {
        // Cut and terminated, with the full buffer's size, as Windows does.
        out[size - 1] = '\0';
        return size;
    }
    out[n] = '\0';
    return (uint32_t)n;
}

IniModulePathSource module_path_source = real_module_path;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string trimmed(const std::string &s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && is_blank(s[begin]))
        begin++;
    while (end > begin && is_blank(s[end - 1]))
        end--;
    return s.substr(begin, end - begin);
}

bool same_name(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The file's lines without their line ends; false when it cannot be read.
bool load_lines(const char *path, std::vector<std::string> *lines) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    std::string line;
    int c;
    bool pending = false;
    while ((c = fgetc(file)) != EOF) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines->push_back(line);
            line.clear();
            pending = false;
        } else {
            line.push_back((char)c);
            pending = true;
        }
    }
    if (pending)
        lines->push_back(line);
    fclose(file);
    return true;
}

// The section name of a "[name]" line, trimmed; false for any other line.
bool section_of(const std::string &line, std::string *name) {
    std::string t = trimmed(line);
    if (t.empty() || t[0] != '[')
        return false;
    size_t close = t.find(']');
    *name = trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// The trimmed key and value of a "key=value" line; false for a line without '='.
bool entry_of(const std::string &line, std::string *key, std::string *value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    *key = trimmed(line.substr(0, eq));
    *value = trimmed(line.substr(eq + 1));
    return true;
}

// Finds the key in the section; its trimmed value, without one pair of
// enclosing quotes, goes to *value.
bool find_value(const char *section, const char *key, const char *path, std::string *value) {
    std::vector<std::string> lines;
    if (!load_lines(path, &lines))
        return false;
    bool inside = false;
    for (const std::string &line : lines) {
        std::string name, entry_key, entry_value;
        if (section_of(line, &name)) {
            inside = same_name(name, section);
        } else if (inside && entry_of(line, &entry_key, &entry_value) &&
                   same_name(entry_key, key)) {
            size_t n = entry_value.size();
            if (n > 1 && (entry_value[0] == '"' || entry_value[0] == '\'') &&
                entry_value[n - 1] == entry_value[0])
                entry_value = entry_value.substr(1, n - 2);
            *value = entry_value;
            return true;
        }
    }
    return false;
}

uint32_t copy_cut(const std::string &text, char *out, uint32_t size) {
    if (size == 0)
        return 0;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
    return (uint32_t)n;
}

// RtlCharToInteger with base 0, which GetPrivateProfileIntA uses: blanks,
// one sign, a lower-case base prefix, then digits of that base until the
// first other character, accumulated modulo 2^32.
int32_t parse_profile_int(const char *s) {
    while (*s != '\0' && (unsigned char)*s <= ' ')
        s++;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        s++;
    } else if (*s == '+') {
        s++;
    }
    uint32_t base = 10;
    if (s[0] == '0') {
        if (s[1] == 'x')
            base = 16;
        else if (s[1] == 'o')
            base = 8;
        else if (s[1] == 'b')
            base = 2;
        if (base != 10)
            s += 2;
    }
    uint32_t result = 0;
    for (;; s++) {
        uint32_t digit;
        if (*s >= '0' && *s <= '9')
            digit = (uint32_t)(*s - '0');
        else if (*s >= 'a' && *s <= 'f')
            digit = (uint32_t)(*s - 'a' + 10);
        else if (*s >= 'A' && *s <= 'F')
            digit = (uint32_t)(*s - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        result = result * base + digit;
    }
    return (int32_t)(negative ? 0u - result : result);
}

} // namespace

uint32_t ini_module_path(char *out, uint32_t size) {
    return module_path_source(out, size);
}

void ini_set_module_path_source(IniModulePathSource source) {
    module_path_source = source ? source : real_module_path;
}

// No drive letters here: the drive is empty and the directory is everything
// up to the last '/'.
void ini_split_dir(const char *path, char *drive, char *dir) {
    drive[0] = '\0';
    const char *slash = strrchr(path, '/');
    size_t n = slash ? (size_t)(slash - path) + 1 : 0;
    if (n > INI_DIR_SIZE - 1)
        n = INI_DIR_SIZE - 1;
    memcpy(dir, path, n);
    dir[n] = '\0';
}

int32_t ini_get_int(const char *section, const char *key, int32_t def, const char *path) {
    char text[INT_TEXT_SIZE];
    if (ini_get_string(section, key, "", text, sizeof text, path) == 0)
        return def;
    return parse_profile_int(text);
}

// The default text loses its trailing spaces, as GetPrivateProfileStringA's does.
uint32_t ini_get_string(const char *section, const char *key, const char *def, char *out,
                        uint32_t size, const char *path) {
    std::string value;
    if (find_value(section, key, path, &value))
        return copy_cut(value, out, size);
    std::string fallback = def ? def : "";
    while (!fallback.empty() && fallback.back() == ' ')
        fallback.pop_back();
    return copy_cut(fallback, out, size);
}

// An existing key keeps its line and its spelling; a new key goes behind the
// last line of its section, a new section at the end of the file.
int ini_write_string(const char *section, const char *key, const char *value, const char *path) {
    std::vector<std::string> lines;
    load_lines(path, &lines);

    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        std::string name;
        if (section_of(lines[i], &name) && same_name(name, section)) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(std::string(key) + "=" + value);
    } else {
        size_t end = header + 1;
        size_t last = header;
        bool replaced = false;
        for (; end < lines.size(); end++) {
            std::string name, entry_key, entry_value;
            if (section_of(lines[end], &name))
                break;
            if (!trimmed(lines[end]).empty())
                last = end;
            if (entry_of(lines[end], &entry_key, &entry_value) && same_name(entry_key, key)) {
                lines[end] = entry_key + "=" + value;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            lines.insert(lines.begin() + (long)(last + 1), std::string(key) + "=" + value);
    }

    FILE *file = fopen(path, "wb");
    if (!file)
        return -1;
    int status = 0;
    for (const std::string &line : lines) {
        if (fputs(line.c_str(), file) < 0 || fputs("\r\n", file) < 0)
            status = -1;
    }
    if (fclose(file) != 0)
        status = -1;
    return status;
}
