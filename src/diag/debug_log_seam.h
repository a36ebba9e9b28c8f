// Test seam of the debug log: the product never closes "log.txt", so tests
// that each want a fresh log start the module over with this.
#pragma once

// Closes "log.txt" if it is open and puts the switch back to its state at
// process start (on).
void debug_log_test_restart();
