// File-system helpers for tests: a temporary directory of each test's own,
// whole-file reads and writes, and the current directory. Header only, so
// every test program can include it; the platform half is chosen once below.
#pragma once

#include <stdio.h>

#include <string>

#if defined(_WIN32)

#include <windows.h>

namespace test_fs {

const char SEPARATOR = '\\';
// What "\n" becomes in a file written in text mode.
const char TEXT_EOL[] = "\r\n";

// A fresh directory under the system's temporary folder, with a trailing
// separator; empty on failure.
inline std::string make_temp_dir() {
    static unsigned serial = 0;
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base)
        return std::string();
    for (int attempt = 0; attempt < 1000; attempt++) {
        char dir[MAX_PATH];
        snprintf(dir, sizeof dir, "%stavlon-test-%lu-%u", base, GetCurrentProcessId(), serial++);
        if (CreateDirectoryA(dir, NULL))
            return std::string(dir) + SEPARATOR;
    }
    return std::string();
}

inline bool make_dir(const std::string &path) {
    return CreateDirectoryA(path.c_str(), NULL) != 0;
}

inline bool remove_dir(const std::string &path) {
    return RemoveDirectoryA(path.c_str()) != 0;
}

// Removes `dir` (with or without its trailing separator) and all it holds.
inline void remove_tree(std::string dir) {
    if (!dir.empty() && dir.back() == SEPARATOR)
        dir.pop_back();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + SEPARATOR + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
}

inline std::string current_dir() {
    char dir[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    return n == 0 || n >= sizeof dir ? std::string() : std::string(dir);
}

inline bool change_dir(const std::string &dir) {
    return SetCurrentDirectoryA(dir.c_str()) != 0;
}

} // namespace test_fs

#else

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_fs {

const char SEPARATOR = '/';
const char TEXT_EOL[] = "\n";

inline std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavlon-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        return std::string();
    return pattern + SEPARATOR;
}

inline bool make_dir(const std::string &path) {
    return mkdir(path.c_str(), 0755) == 0;
}

inline bool remove_dir(const std::string &path) {
    return rmdir(path.c_str()) == 0;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

inline void remove_tree(const std::string &dir) {
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline std::string current_dir() {
    char dir[4096];
    return getcwd(dir, sizeof dir) ? std::string(dir) : std::string();
}

inline bool change_dir(const std::string &dir) {
    return chdir(dir.c_str()) == 0;
}

} // namespace test_fs

#endif

namespace test_fs {

inline bool file_exists(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    fclose(file);
    return true;
}

// The file's bytes; false when it cannot be opened.
inline bool read_file(const std::string &path, std::string *bytes) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    bytes->clear();
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->append(chunk, n);
    fclose(file);
    return true;
}

inline bool write_file(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

} // namespace test_fs
