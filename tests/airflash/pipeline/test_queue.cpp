// The work queue: an element counts until it is completed, not until it is read.
#include "queue.h"

#include <gtest/gtest.h>

TEST(Queue, FullUntilTheReadElementIsCompletedThenWraps)
{
    int storage[4];
    struct queue q;
    ASSERT_EQ(init_queue(&q, 4, storage, sizeof(int)), 0);
    int out = 0;
    EXPECT_EQ(read_from_q(&q, &out), -2);
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(write_to_q(&q, &i), 0);
    int fifth = 5;
    EXPECT_EQ(write_to_q(&q, &fifth), -1);
    EXPECT_EQ(read_from_q(&q, &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(write_to_q(&q, &fifth), -1);  // read, but not processed yet
    EXPECT_EQ(notify_dequeue_complete(&q), 0);
    EXPECT_EQ(write_to_q(&q, &fifth), 0);
    EXPECT_EQ(storage[0], 5);  // wrapped to the start of the storage
}

TEST(Queue, EmptyOnlyAfterCompletionAndInOrderAcrossTheWrap)
{
    int storage[3];
    struct queue q;
    ASSERT_EQ(init_queue(&q, 3, storage, sizeof(int)), 0);
    EXPECT_EQ(q_empty(&q), 1);
    int next_in = 0, next_out = 0, out = -1;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 2; i++, next_in++)
            ASSERT_EQ(write_to_q(&q, &next_in), 0);
        for (int i = 0; i < 2; i++, next_out++) {
            ASSERT_EQ(read_from_q(&q, &out), 0);
            EXPECT_EQ(out, next_out);
            EXPECT_EQ(q_empty(&q), 0);
            notify_dequeue_complete(&q);
        }
        EXPECT_EQ(q_empty(&q), 1);
    }
}
