// The Startup-folder shortcut, made with the shell's own link object
// (IShellLinkA saved through IPersistFile), as Explorer makes one.
#include "shell/startup_link.h"

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <stdio.h>
#include <string.h>

#include "diag/debug_log.h"
#include "diag/fault.h"
#include "diag/ole_late.h"

namespace {

// Finds, creates and deletes one shortcut file in the user's Startup folder. Both the query and
// the setter get the file's path from startup_link_path, so they agree on which file is meant.
// Switching on passes that path to create_link, which points a shell link at the running program
// and saves it through COM; switching off deletes the file. No state is kept between calls: the
// file itself is the answer.
const char LINK_NAME[] = "Tavlon.lnk";

// The path of this program and its folder (without the last backslash).
int program_path(char *exe, size_t exe_size, char *dir, size_t dir_size) {
    DWORD n = GetModuleFileNameA(nullptr, exe, (DWORD)exe_size);
    // A path that does not fit is cut short and reported as `exe_size`, so that value counts as
    // failure just as 0 does.
    if (n == 0 || n >= exe_size) {
        return -1;
    }
    const char *slash = strrchr(exe, '\\');
    // For "C:\Apps\a.exe" the last backslash is at index 7, so seven characters are copied and
    // `dir` becomes "C:\Apps".
    size_t length = slash != nullptr ? (size_t)(slash - exe) : 0;
    if (length >= dir_size) {
        return -1;
    }
    memcpy(dir, exe, length);
    dir[length] = '\0';
    return 0;
}

int create_link(const char *path) {
    char exe[MAX_PATH];
    char dir[MAX_PATH];
    WCHAR wide[MAX_PATH];
    if (program_path(exe, sizeof exe, dir, sizeof dir) != 0 ||
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0) {
        debug_log("startup_link_set: path failed\n");
        return -1;
    }
    // S_FALSE (already initialised on this thread) needs its own
    // CoUninitialize as well; only a failure does not. A single-threaded
    // apartment, as CoInitialize makes; ole32 is bound only now.
    HRESULT init = ole_co_initialize_ex(COINIT_APARTMENTTHREADED);
    IShellLinkA *link = nullptr;
    HRESULT hr = ole_co_create_instance(CLSID_ShellLink, IID_IShellLinkA, (void **)&link);
    if (SUCCEEDED(hr)) {
        link->SetPath(exe);
        link->SetWorkingDirectory(dir);
        link->SetDescription("Tavlon");
        IPersistFile *file = nullptr;
        hr = link->QueryInterface(IID_IPersistFile, (void **)&file);
        if (SUCCEEDED(hr)) {
            // IPersistFile takes only wide file names, hence the conversion of `path` above.
            hr = file->Save(wide, TRUE);
            file->Release();
        }
        // Both interfaces must be released before COM is uninitialised below.
        link->Release();
    }
    if (SUCCEEDED(init)) {
        ole_co_uninitialize();
    }
    if (FAILED(hr)) {
        debug_log("startup_link_set: shortcut not saved (0x%08lx)\n", (unsigned long)hr);
        return -1;
    }
    return 0;
}

} // namespace

int startup_link_path(char *out, size_t size) {
    char folder[MAX_PATH];
    int err;
    if (size > 0) {
        out[0] = '\0';
    }
    // The final TRUE has the shell create the folder if it is missing.
    if (fault_hit("startup_folder", &err) ||
        !SHGetSpecialFolderPathA(nullptr, folder, CSIDL_STARTUP, TRUE)) {
        return -1;
    }
    int n = snprintf(out, size, "%s\\%s", folder, LINK_NAME);
    // snprintf returns the length it wanted to write, so `n` equal to `size` already means a cut
    // path; it is emptied so that no caller uses it.
    if (n < 0 || (size_t)n >= size) {
        if (size > 0) {
            out[0] = '\0';
        }
        return -1;
    }
    return 0;
}

int startup_link_exists() {
    char path[MAX_PATH];
    if (startup_link_path(path, sizeof path) != 0) {
        return 0;
    }
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int startup_link_set(int on) {
    char path[MAX_PATH];
    if (startup_link_path(path, sizeof path) != 0) {
        debug_log("startup_link_set: no Startup folder\n");
        return -1;
    }
    if (on) {
        return create_link(path);
    }
    // A shortcut that is already gone counts as removed, so switching off twice succeeds.
    if (!DeleteFileA(path) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        debug_log("startup_link_set: DeleteFile failed (%lu)\n", (unsigned long)GetLastError());
        return -1;
    }
    return 0;
}
