/*
 * Checks the binder that loads a system DLL at run time and fills a table of entry points.
 * Failures are planned through named seams, and the same seams count how often a load was tried.
 * The cases cover a bind that fails and leaves the table empty, a retry after a failure, a bound
 * table that is not loaded again, and several threads binding one table. Each test starts and ends
 * with fault_reset, because the armed plans are shared by the whole program.
 */
#include "diag/late_dll.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "diag/fault.h"

namespace {

// version.dll: a system DLL the test program does not import.
const char *const VERSION_CALLS[] = {"GetFileVersionInfoSizeA", "VerQueryValueA"};
// The first name exists and the second does not, so the first entry must not remain filled when
// the bind fails.
const char *const WITH_A_MISSING_CALL[] = {"GetFileVersionInfoSizeA", "NoSuchEntryPoint"};

// Built beside this test program (tests/diag/planted): not a system DLL.
const char PLANTED_DLL[] = "tavlon_planted.dll";
// The one export is named twice because the tables in these tests have two entries.
const char *const PLANTED_CALLS[] = {"planted_entry", "planted_entry"};

struct BindCase {
    // Shown with a failed expectation, to tell which row it came from.
    const char *what;
    const char *dll;
    const char *const *names;
    int load_failures;  // LoadLibrary calls the seam fails first
    int no_search_flag; // the system refuses LOAD_LIBRARY_SEARCH_SYSTEM32 (before 8)
    int expected;
};

const BindCase bind_cases[] = {
    {"a system DLL's entry points are bound", "version.dll", VERSION_CALLS, 0, 0, 0},
    {"a DLL that cannot be loaded binds nothing", "version.dll", VERSION_CALLS, 1, 0, -1},
    {"a DLL that is not there binds nothing", "tavlon_no_such_dll.dll", VERSION_CALLS, 0, 0, -1},
    {"an entry point that is not there binds nothing", "version.dll", WITH_A_MISSING_CALL, 0, 0,
     -1},
    {"a DLL beside the program is not taken for a system one", PLANTED_DLL, PLANTED_CALLS, 0, 0,
     -1},
    {"without the search flag a system DLL is bound from the system directory", "version.dll",
     VERSION_CALLS, 0, 1, 0},
    {"without the search flag a DLL beside the program is not taken either", PLANTED_DLL,
     PLANTED_CALLS, 0, 1, -1},
};

TEST(LateDll, BindsEveryEntryOrNone) {
    // The fixture is live: the ordinary search finds the planted DLL.
    HMODULE planted = LoadLibraryA(PLANTED_DLL);
    ASSERT_NE(nullptr, planted) << "tavlon_planted.dll is built beside the test program";
    ASSERT_NE(nullptr, (void *)GetProcAddress(planted, "planted_entry"));
    // The planted DLL is unloaded again and seen to be gone. If it stayed, the later check that
    // nothing stays loaded would find this copy and fail for the wrong reason.
    FreeLibrary(planted);
    ASSERT_EQ(nullptr, GetModuleHandleA(PLANTED_DLL));
    for (const BindCase &c : bind_cases) {
        fault_reset();
        if (c.load_failures > 0) {
            ASSERT_EQ(0, fault_arm("LoadLibrary", 1, ERROR_MOD_NOT_FOUND, c.load_failures));
        }
        if (c.no_search_flag) {
            // A count of -1 refuses the flag on every call, which sends the binder down its path
            // for older systems.
            ASSERT_EQ(0, fault_arm("LOAD_LIBRARY_SEARCH_SYSTEM32", 1, ERROR_INVALID_PARAMETER, -1));
        }
        LateEntry entries[2] = {};
        LateDll dll = {c.dll, "LoadLibrary", c.names, 2, entries, 0};
        EXPECT_EQ(c.expected, late_dll_bind(&dll)) << c.what;
        if (c.no_search_flag) {
            // The flag is tried exactly once in a bind; after the refusal the binder goes another
            // way instead of asking again.
            EXPECT_EQ(1, fault_calls("LOAD_LIBRARY_SEARCH_SYSTEM32")) << c.what;
        }
        // All or nothing: after a failure both entries are null, even where the DLL loaded and its
        // first name was found.
        if (c.expected != 0) {
            EXPECT_EQ(nullptr, entries[0]) << c.what;
            EXPECT_EQ(nullptr, entries[1]) << c.what;
            EXPECT_EQ(nullptr, GetModuleHandleA(PLANTED_DLL)) << c.what << ": nothing stays loaded";
            continue;
        }
        // GetModuleHandleA loads nothing itself, so a module found here was left loaded by the
        // bind. The entries point into it and would dangle if it were freed.
        HMODULE module = GetModuleHandleA(c.dll);
        ASSERT_NE(nullptr, module) << c.what << ": the DLL stays loaded";
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ((void *)GetProcAddress(module, c.names[i]), (void *)entries[i])
                << c.what << ": " << c.names[i];
        }
    }
    fault_reset();
}

TEST(LateDll, AFailedLoadIsTriedAgainAndABoundTableNotAgain) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("LoadLibrary", 1, ERROR_MOD_NOT_FOUND, 1));
    LateEntry entries[2] = {};
    LateDll dll = {"version.dll", "LoadLibrary", VERSION_CALLS, 2, entries, 0};
    EXPECT_EQ(-1, late_dll_bind(&dll));
    EXPECT_EQ(0, late_dll_bind(&dll)) << "the next call loads it";
    EXPECT_EQ(0, late_dll_bind(&dll));
    // Three binds make two loads: the first fails as planned, the second succeeds, and the third
    // returns 0 from the bound table without reaching the seam.
    EXPECT_EQ(2, fault_calls("LoadLibrary")) << "bound once, never loaded again";
    DWORD size = ((DWORD(WINAPI *)(LPCSTR, LPDWORD))entries[0])("tavlon_no_such_file.dll", nullptr);
    EXPECT_EQ(0u, size) << "the bound entry point is the real call";
    fault_reset();
}

TEST(LateDll, AnEntryIsHadOnceItsTableBinds) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("LoadLibrary", 1, ERROR_MOD_NOT_FOUND, 1));
    LateEntry entries[2] = {};
    LateDll dll = {"version.dll", "LoadLibrary", VERSION_CALLS, 2, entries, 0};
    // Asking for an entry binds the table on the way. The failed load gives null, and the same
    // request repeated then succeeds, with index 1 standing for the second name, VerQueryValueA.
    EXPECT_EQ(nullptr, late_dll_entry(&dll, 1)) << "the DLL cannot be loaded";
    LateEntry entry = late_dll_entry(&dll, 1);
    HMODULE module = GetModuleHandleA("version.dll");
    ASSERT_NE(nullptr, module);
    EXPECT_EQ((void *)GetProcAddress(module, "VerQueryValueA"), (void *)entry);
    fault_reset();
}

// A test that makes "LoadLibrary" fail for the tables that ask it (COM, WIC,
// CNG) leaves a table with a seam of its own, or none (the sockets'), bound.
TEST(LateDll, TheSeamFailsOnlyTheTablesThatAskIt) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("LoadLibrary", 1, ERROR_MOD_NOT_FOUND, -1));
    ASSERT_EQ(0, fault_arm("version_seam", 1000000, 0, 1)); // counts, never fails
    // Each table has its own entries, so binding one does not fill another, although all three
    // name the same DLL.
    LateEntry asking[2] = {};
    LateEntry own[2] = {};
    LateEntry none[2] = {};
    LateDll asks = {"version.dll", "LoadLibrary", VERSION_CALLS, 2, asking, 0};
    LateDll own_seam = {"version.dll", "version_seam", VERSION_CALLS, 2, own, 0};
    LateDll no_seam = {"version.dll", nullptr, VERSION_CALLS, 2, none, 0};
    EXPECT_EQ(-1, late_dll_bind(&asks));
    EXPECT_EQ(0, late_dll_bind(&own_seam));
    EXPECT_EQ(0, late_dll_bind(&no_seam));
    // One count on each seam shows that every table asked only its own, and that the table with a
    // null seam asked neither.
    EXPECT_EQ(1, fault_calls("LoadLibrary"));
    EXPECT_EQ(1, fault_calls("version_seam"));
    EXPECT_NE(nullptr, own[1]);
    EXPECT_NE(nullptr, none[1]);
    fault_reset();
}

// Threads that bind one table at once all find it bound, with one load.
DWORD WINAPI bind_on_thread(void *table) {
    // Success stays 0 as the thread's exit code, while -1 turns into 0xFFFFFFFF, so the test only
    // has to compare with 0.
    return (DWORD)late_dll_bind((LateDll *)table);
}

TEST(LateDll, ThreadsBindingAtOnceLoadOnce) {
    fault_reset();
    ASSERT_EQ(0, fault_arm("LoadLibrary", 1000000, 0, 1)); // counts, never fails
    LateEntry entries[2] = {};
    LateDll dll = {"version.dll", "LoadLibrary", VERSION_CALLS, 2, entries, 0};
    enum { THREADS = 8 };
    HANDLE threads[THREADS];
    for (HANDLE &t : threads) {
        t = CreateThread(nullptr, 0, bind_on_thread, &dll, 0, nullptr);
        ASSERT_NE(nullptr, t);
    }
    // The table and its entries live on this stack frame, so all the threads must have ended
    // before they are read or go out of scope.
    WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
    for (HANDLE t : threads) {
        // Starts as 1 so that a failed query of the exit code is not mistaken for a successful
        // bind.
        DWORD code = 1;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(t);
    }
    EXPECT_EQ(1, fault_calls("LoadLibrary"));
    EXPECT_NE(nullptr, entries[1]);
    fault_reset();
}

} // namespace
