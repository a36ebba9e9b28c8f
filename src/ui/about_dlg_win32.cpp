// The about box: version, makers and web address. It reads no setting and
// changes nothing.
#include "ui/dialogs.h"

#include "resource.h"

namespace {

// Set at build time (CMake cache variable TAVLON_WEB_ADDRESS).
const char WEB_ADDRESS[] = TAVLON_WEB_ADDRESS;

} // namespace

// OK, Enter, Escape and the close box all end the box with IDOK; there is no
// IDCANCEL button, the keyboard and the caption send that id.
INT_PTR CALLBACK about_dlg_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowTextA(GetDlgItem(dialog, IDC_WEB_ADDRESS), WEB_ADDRESS);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDOK);
        }
        return FALSE;
    default:
        return FALSE;
    }
}
