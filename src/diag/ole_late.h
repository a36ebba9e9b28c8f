// ole32's calls of the picture conversions and of the start-up shortcut,
// bound at the first one (diag/late_dll.h): COM, and WIC behind it, are
// loaded only once a picture or the shortcut needs them. Each call gives
// what ole32's own gives; when ole32 cannot be had, a failed HRESULT (the
// load's error) and nothing done.
//
// Windows-only: the types are the system's.
#pragma once

#include <objbase.h>

HRESULT ole_co_initialize_ex(DWORD mode);
// Only after a successful ole_co_initialize_ex, as ole32's own.
void ole_co_uninitialize();
HRESULT ole_co_create_instance(REFCLSID clsid, REFIID iid, void **out); // in-process, no outer
HRESULT ole_create_stream_on_hglobal(HGLOBAL memory, BOOL free_on_release, IStream **out);
HRESULT ole_get_hglobal_from_stream(IStream *stream, HGLOBAL *out);
