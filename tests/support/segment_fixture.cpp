/*
 * Builds a private shared-memory segment and semaphore set for tests through the library's
 * host-side attach and open calls, and resets its pools, queues and per-line records.
 * create_segment must come before set_line_globals, queue_length and the checkers, since they all
 * dereference zv::shm. destroy_segment undoes it and nulls every global it touched, so the next
 * test starts from nothing. SegmentTest runs the two as SetUp and TearDown, with the soundness
 * check in between unless the test turned it off.
 */
#include "segment_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <zivevuva/abuf.h>
#include "ipc_namespace.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace zvtest {

std::string create_segment() {
  // segment_attach returns -1 for a failed shmget; any other nonzero result is reported as a
  // failed shmat.
  const int r = zv::segment_attach(true);
  if (r != 0)
    return std::string(r == -1 ? "shmget: " : "shmat: ") + std::strerror(errno);
  if (zv::semset_open(true) != 0) return std::string("semget: ") + std::strerror(errno);
  // Every semaphore starts at 1, so SEM_RUNNING starts at "not running" (see set_host_running).
  for (int i = 0; i < zv::SEMSET_COUNT; ++i) zv::sem_setval(zv::semid, i, 1);
  std::memset(zv::shm->acct, 0, sizeof zv::shm->acct);
  std::memset(zv::shm->user, 0, sizeof zv::shm->user);
  std::memset(zv::shm->linctrl, 0, sizeof zv::shm->linctrl);
  // A head of 0 is an empty queue: a walk ends at address 0.
  for (auto& q : zv::shm->mdb) q = 0;
  zv::clear_shared_mem();
  set_line_globals(0);
  return "";
}

void destroy_segment() {
  if (zv::shm != nullptr) ::shmdt(zv::shm);
  // The segment is looked up by its key rather than through shm, so it is removed even when this
  // process is not attached.
  const int id = ::shmget(zv::SEGMENT_KEY, 0, 0);
  if (id != -1) ::shmctl(id, IPC_RMID, nullptr);
  if (zv::semid != -1) ::semctl(zv::semid, 0, IPC_RMID);
  zv::shm = nullptr;
  zv::semid = -1;
  zv::acnt = zv::myacct = nullptr;
  zv::user = zv::myuser = nullptr;
  zv::cfg = nullptr;
  zv::who = zv::numlines = zv::inq = zv::outq = 0;
}

void set_line_globals(int line, int nchans) {
  zv::shm->nchans = nchans;
  zv::numlines = nchans;
  zv::who = line;
  zv::acnt = &zv::shm->acct[0];
  zv::user = &zv::shm->user[0];
  zv::myuser = &zv::shm->user[line];
  zv::myacct = &zv::shm->acct[line];
  zv::cfg = &zv::shm->cfg;
  // The queue numbers are read once, here; a later change to user[line] does not reach inq and
  // outq.
  zv::inq = zv::shm->user[line].door_inq;
  zv::outq = zv::shm->user[line].door_outq;
}

void set_host_running(bool running) { zv::sem_setval(zv::semid, zv::SEM_RUNNING, running ? 0 : 1); }

int queue_length(int q) {
  int n = 0;
  // The walk stops once n passes NUM_MDBS, so a queue with a loop returns NUM_MDBS + 1 instead of
  // running forever.
  for (zv::addr32 a = zv::shm->mdb[q]; a != 0 && n <= zv::NUM_MDBS; a = zv::from_addr<zv::mdbrec>(a)->fptr) ++n;
  return n;
}

::testing::AssertionResult segment_sound(const zv::shared_mem_structure& seg) {
  zv::segment_report rep;
  if (zv::check_segment(&seg, &rep) == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the segment is broken: " << zv::segment_rule_text(rep.rule) << ": "
                                       << rep.detail;
}

::testing::AssertionResult pools_whole(const zv::shared_mem_structure& seg) {
  zv::segment_report rep;
  if (zv::check_segment(&seg, &rep) != 1)
    return ::testing::AssertionFailure() << "the segment is broken: " << zv::segment_rule_text(rep.rule) << ": "
                                         << rep.detail;
  // Whole means every one of the NUM_MDBS blocks and NUM_BUFFERS buffers is free; the failure
  // message gives the free, queued and held counts.
  if (rep.blocks_free == zv::NUM_MDBS && rep.buffers_free == zv::NUM_BUFFERS) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not all given back: blocks " << rep.blocks_free << " free, "
                                       << rep.blocks_queued << " queued, " << rep.blocks_held << " held; buffers "
                                       << rep.buffers_free << " free, " << rep.buffers_chained << " chained, "
                                       << rep.buffers_held << " held";
}

void SegmentTest::SetUp() {
  // Entered before the segment is made, so the segment and the set belong to this test's private
  // namespace.
  ZV_PRIVATE_IPC();
  const std::string err = create_segment();
  ASSERT_EQ(err, "") << "cannot create the test segment";
}

void SegmentTest::TearDown() {
  // shm is null when SetUp failed to make the segment, and then there is nothing to check.
  if (check_at_end_ && zv::shm != nullptr) {
    EXPECT_TRUE(segment_sound(*zv::shm)) << "after the test";
  }
  destroy_segment();
}

void SegmentTest::ExpectPoolsWhole() { EXPECT_TRUE(pools_whole(*zv::shm)); }

}  // namespace zvtest
