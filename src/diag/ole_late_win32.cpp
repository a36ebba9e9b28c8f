/*
 * Forwards five COM and stream calls to ole32 through one shared table that late_dll_bind fills at
 * the first call. Each wrapper binds first, which is cheap once done, and then calls the entry
 * through a pointer cast to its real signature. When binding fails, the wrappers that return a
 * status turn the last error into an HRESULT.
 */
#include "diag/ole_late.h"

#include "diag/late_dll.h"

namespace {

// Indexes both NAMES and entries, so the order here must match the order of the strings in NAMES.
enum { CO_INITIALIZE_EX, CO_UNINITIALIZE, CO_CREATE_INSTANCE, CREATE_STREAM, GET_HGLOBAL, CALLS };

const char *const NAMES[CALLS] = {"CoInitializeEx", "CoUninitialize", "CoCreateInstance",
                                  "CreateStreamOnHGlobal", "GetHGlobalFromStream"};
LateEntry entries[CALLS];
LateDll ole32 = {"ole32.dll", "LoadLibrary", NAMES, CALLS, entries, 0};

// The load's own error as an HRESULT (E_FAIL should it have none).
HRESULT unavailable() {
    // Must run straight after the failed bind, before another call changes the last error. Error
    // 126, for example, becomes 0x8007007E.
    DWORD err = GetLastError();
    return err != 0 ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// T must repeat the exported function's exact signature, WINAPI included, since the cast checks
// nothing.
template <typename T> T entry(int call) {
    return (T)entries[call];
}

} // namespace

HRESULT ole_co_initialize_ex(DWORD mode) {
    if (late_dll_bind(&ole32) != 0) {
        return unavailable();
    }
    return entry<HRESULT(WINAPI *)(LPVOID, DWORD)>(CO_INITIALIZE_EX)(nullptr, mode);
}

void ole_co_uninitialize() {
    if (late_dll_bind(&ole32) == 0) {
        entry<void(WINAPI *)()>(CO_UNINITIALIZE)();
    }
}

HRESULT ole_co_create_instance(REFCLSID clsid, REFIID iid, void **out) {
    *out = nullptr;
    if (late_dll_bind(&ole32) != 0) {
        return unavailable();
    }
    return entry<HRESULT(WINAPI *)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID *)>(
        CO_CREATE_INSTANCE)(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, out);
}

HRESULT ole_create_stream_on_hglobal(HGLOBAL memory, BOOL free_on_release, IStream **out) {
    *out = nullptr;
    if (late_dll_bind(&ole32) != 0) {
        return unavailable();
    }
    return entry<HRESULT(WINAPI *)(HGLOBAL, BOOL, LPSTREAM *)>(CREATE_STREAM)(memory,
                                                                              free_on_release, out);
}

HRESULT ole_get_hglobal_from_stream(IStream *stream, HGLOBAL *out) {
    *out = nullptr;
    if (late_dll_bind(&ole32) != 0) {
        return unavailable();
    }
    return entry<HRESULT(WINAPI *)(LPSTREAM, HGLOBAL *)>(GET_HGLOBAL)(stream, out);
}
