// Fault plans for the OS-call wrappers of the Win32 layers (see fault.h).
#include "diag/fault.h"

#include <string.h>

namespace {

enum { MAX_PLANS = 16, NAME_SIZE = 32 };

struct FaultPlan {
    char name[NAME_SIZE];
    int nth;
    // First failing call, 1-based and counted from the arming.
    int err;
    // How many calls fail from nth on; negative means without end.
    int count;
    int calls;
};

FaultPlan plans[MAX_PLANS];
int plan_count;

FaultPlan *find_plan(const char *name) {
    for (int i = 0; i < plan_count; i++) {
        if (strcmp(plans[i].name, name) == 0) {
            return &plans[i];
        }
    }
    return nullptr;
}

} // namespace

int fault_arm(const char *name, int nth, int err, int count) {
    FaultPlan *plan = find_plan(name);
    if (plan == nullptr) {
        // A name may have at most 31 characters, so that strcpy below also has room for the
        // terminating zero.
        if (plan_count == MAX_PLANS || strlen(name) >= NAME_SIZE) {
            return -1;
        }
        plan = &plans[plan_count++];
        strcpy(plan->name, name);
    }
    plan->nth = nth;
    plan->err = err;
    plan->count = count;
    // Arming a name again reuses its slot, so the count restarts and nth is relative to the newest
    // arming.
    plan->calls = 0;
    return 0;
}

void fault_reset() {
    plan_count = 0;
}

int fault_hit(const char *name, int *err) {
    if (plan_count == 0) {
        return 0;
    }
    FaultPlan *plan = find_plan(name);
    if (plan == nullptr) {
        return 0;
    }
    int call = ++plan->calls;
    // With nth 3 and count 2, calls 3 and 4 fail and call 5 (3 + 2) passes again.
    if (call < plan->nth || (plan->count >= 0 && call >= plan->nth + plan->count)) {
        return 0;
    }
    *err = plan->err;
    return 1;
}

int fault_calls(const char *name) {
    FaultPlan *plan = find_plan(name);
    return plan == nullptr ? 0 : plan->calls;
}
