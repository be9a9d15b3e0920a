#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "frameserver/Worker.h"

namespace tv::test {
namespace {

// Jobs run one after another in the order they were posted, more of them than the ring holds.
TEST(WorkerTest, RunsJobsInOrder) {
    std::vector<int> ran;  // written by the worker only, read after Wait
    fs::Worker worker(3);
    fs::Worker::Ticket last = 0;
    for (int i = 0; i < 100; ++i)
        last = worker.Post([&ran, i] { ran.push_back(i); });
    EXPECT_EQ(last, 100u);
    worker.Wait(last);
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[i], i);
}

// A job's exception reaches the Wait for it or for a later job, never an earlier one; the jobs
// behind it are dropped until it has been handed over, and later jobs run again.
TEST(WorkerTest, HandsAnExceptionToTheRightWaitAndDropsWhatFollows) {
    int a = 0, c = 0, d = 0;
    fs::Worker worker(4);
    const auto t1 = worker.Post([&] { a = 1; });
    const auto t2 = worker.Post([] { throw std::runtime_error("job two"); });
    const auto t3 = worker.Post([&] { c = 1; });
    EXPECT_NO_THROW(worker.Wait(t1));
    EXPECT_EQ(a, 1);
    try {
        worker.Wait(t3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job two");
    }
    EXPECT_EQ(c, 0);
    EXPECT_NO_THROW(worker.Wait(t2));  // handed over once
    const auto t4 = worker.Post([&] { d = 1; });
    EXPECT_NO_THROW(worker.Wait(t4));
    EXPECT_EQ(d, 1);
}

}  // namespace
}  // namespace tv::test
