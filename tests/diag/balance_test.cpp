// The resource balance: takes and gives per kind, and its report line.
#include "diag/balance.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Balance, TakesAndGivesCountPerKind) {
    // The counts are read first and later compared as differences, so the test holds whatever is
    // already taken when it starts.
    int32_t heap = balance_of(BALANCE_HEAP);
    int32_t socket = balance_of(BALANCE_SOCKET);
    balance_take(BALANCE_HEAP);
    balance_take(BALANCE_HEAP);
    balance_take(BALANCE_SOCKET);
    balance_give(BALANCE_HEAP);
    EXPECT_EQ(heap + 1, balance_of(BALANCE_HEAP));
    EXPECT_EQ(socket + 1, balance_of(BALANCE_SOCKET));
    // The remaining gives bring both kinds back to their starting counts, so nothing stays taken
    // for later tests.
    balance_give(BALANCE_HEAP);
    balance_give(BALANCE_SOCKET);
    EXPECT_EQ(heap, balance_of(BALANCE_HEAP));
    EXPECT_EQ(socket, balance_of(BALANCE_SOCKET));
}

TEST(Balance, ReportNamesEveryKindAndIsCutSafely) {
    for (int k = 0; k < BALANCE_KIND_COUNT; k++) {
        balance_take((BalanceKind)k);
    }
    char line[256];
    int n = balance_format(line, sizeof line);
    std::string text(line);
    EXPECT_EQ((size_t)n, text.size());
    // Twelve bytes hold 11 characters and the terminator. The result is the length written, 11,
    // not the length the whole line would need.
    char small[12];
    int cut = balance_format(small, sizeof small);
    EXPECT_EQ(11, cut);
    EXPECT_EQ(text.substr(0, 11), std::string(small));
    for (int k = 0; k < BALANCE_KIND_COUNT; k++) {
        // The field is built from the live count, so each kind is given back only after its own
        // lookup.
        std::string field = std::string(balance_name((BalanceKind)k)) + "=" +
                            std::to_string(balance_of((BalanceKind)k));
        EXPECT_NE(std::string::npos, text.find(field)) << text;
        balance_give((BalanceKind)k);
    }
    EXPECT_EQ(0u, text.find("global="));
}

} // namespace
