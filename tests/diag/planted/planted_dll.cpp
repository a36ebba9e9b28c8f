// A DLL that is not the system's, built beside the diag tests under the name
// of none of the system's: the ordinary search finds it there, the late
// binder must not.
extern "C" __declspec(dllexport) int planted_entry() {
    return 1;
}
