/*
 * Checks that module 0 answers RADI with R_OK and six zero input bytes.
 */
#include <gtest/gtest.h>

#include "sim_client.h"

using namespace simtest;

TEST(SimSmoke, ReadAllAnswersSixInputBytes) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    const auto r = c.Exchange("RADI");
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(B({0x0B, 'R', '_', 'O', 'K', 6, 0, 0, 0, 0, 0, 0})));
}
