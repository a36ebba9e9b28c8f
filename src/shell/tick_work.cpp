// Whether the tick timer has to keep running.
#include "shell/tick_work.h"

int tick_work_left(const TickPendingQuery *queries, int count) {
    for (int i = 0; i < count; i++) {
        if (queries[i]() != 0) {
            return 1;
        }
    }
    return 0;
}
