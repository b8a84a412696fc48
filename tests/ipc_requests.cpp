// Requests a door sends to the host, and the answers it waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <zivevuva/abuf.h>
#include "segment_fixture.h"
#include <zivevuva/semutils.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;

// The line this process acts as; set_line_globals makes it the library's own line, so requests
// that take no line argument (setecho, bbs_save_acct, waitforempty's request) are expected to
// carry 3.
constexpr int OWN_LINE = 3;
// Input queue stored as the line's door_inq; answer_waitforempty posts the host's answers here,
// and the waitforempty tests expect the door to drain it.
constexpr int OWN_INQ = 70;

class Requests : public zvtest::SegmentTest {
 protected:
  void SetUp() override {
    zvtest::SegmentTest::SetUp();
    // A fatal failure in the base setup means shm may be unusable, so nothing below touches it.
    if (HasFatalFailure()) return;
    shm->user[OWN_LINE].door_inq = OWN_INQ;
    zvtest::set_line_globals(OWN_LINE);
  }

  // Takes the one block of queue q, checks it is alone, returns a copy and
  // its text, and gives it back.
  struct taken {
    mdbrec block;
    std::string text;
    int buffers;
  };
  // The block is copied and its buffer chain counted and read before release_mdb, because after
  // release both belong to the pool again and may be reused.
  static taken take(int q) {
    taken t{};
    mdbrec* m = dequeue_mdb(q);
    EXPECT_NE(m, nullptr);
    // A zeroed result makes the caller's field checks fail instead of dereferencing null.
    if (m == nullptr) return t;
    EXPECT_EQ(shm->mdb[q], 0u) << "more than one block on queue " << q;
    t.block = *m;
    char buf[4096];
    // The count copy_from_buffers returns sets the length, so an embedded or trailing NUL (sendtoq
    // sends "hi" plus its NUL) stays in the text.
    t.text.assign(buf, static_cast<std::size_t>(copy_from_buffers(buf, sizeof buf, m)));
    for (addr32 a = m->bufptr; a != 0; a = from_addr<buffer>(a)->fptr) ++t.buffers;
    release_mdb(m);
    return t;
  }
};

struct plain_request {
  const char* what;
  std::function<int()> send;
  int code, line;
  int length;  // -1: not set by the sender (stale value stays)
};

TEST_F(Requests, EachPlainRequestCarriesItsCodeAndFields) {
  // Low 16 bits of the pid read as signed: pid 70000 gives 70000 & 0xffff = 4464, pid 40000 gives
  // -25536; pid_monitor is expected to put this in length.
  const int pid16 = static_cast<std::int16_t>(::getpid() & 0xffff);
  // Codes follow the echo argument: 0 gives 241, 2 gives 242, any other value 240. bbs_sendmsg(16,
  // 70000) keeps only the low 16 bits (70000 - 65536 = 4464), while -2 stays -2.
  const plain_request rows[] = {
      {"bbs_logoff", [] { return bbs_logoff(7); }, 205, 7, -1},
      {"settextmode", [] { return settextmode(8); }, 207, 8, -1},
      {"setbinarymode", [] { return setbinarymode(9); }, 208, 9, -1},
      {"clear_input_buffer", [] { return clear_input_buffer(10); }, 213, 10, -1},
      {"pid_monitor", [] { return pid_monitor(11); }, 238, 11, pid16},
      {"pid_monitor_off", [] { return pid_monitor_off(12); }, 238, 12, 0},
      {"setecho(0)", [] { return setecho(0); }, 241, OWN_LINE, -1},
      {"setecho(1)", [] { return setecho(1); }, 240, OWN_LINE, -1},
      {"setecho(2)", [] { return setecho(2); }, 242, OWN_LINE, -1},
      {"setecho(3)", [] { return setecho(3); }, 240, OWN_LINE, -1},
      {"setecho(-1)", [] { return setecho(-1); }, 240, OWN_LINE, -1},
      {"setnecho(13, 0)", [] { return setnecho(13, 0); }, 241, 13, -1},
      {"setnecho(14, 2)", [] { return setnecho(14, 2); }, 242, 14, -1},
      {"setnecho(15, 99)", [] { return setnecho(15, 99); }, 240, 15, -1},
      {"bbs_save_acct", [] { return bbs_save_acct(); }, 222, OWN_LINE, -1},
      {"bbs_sendmsg low 16 bits", [] { return bbs_sendmsg(16, 70000); }, 229, 16, 4464},
      {"bbs_sendmsg negative", [] { return bbs_sendmsg(17, -2); }, 229, 17, -2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Length and flag are preset on the block a_mdb will hand out, so any field the sender leaves
    // alone still shows 1234 or 4321 afterwards.
    mdbrec* next = from_addr<mdbrec>(shm->freemdb);  // the block a_mdb hands out
    next->length = 1234;
    next->flag = 4321;
    EXPECT_EQ(r.send(), 0);
    const taken t = take(REQUEST_QUEUE);
    EXPECT_EQ(t.block.command, r.code);
    EXPECT_EQ(t.block.line, r.line);
    EXPECT_EQ(t.block.length, r.length == -1 ? 1234 : r.length);
    EXPECT_EQ(t.block.flag, 4321);
    // Plain requests carry no text, so no buffer is chained.
    EXPECT_EQ(t.block.bufptr, 0u);
    // Take has released the one block, so whole pools mean the request used that block and no
    // buffer.
    ExpectPoolsWhole();
  }
}

// send_bbslog returns the text length and send_lprintf returns 0. An empty text chains no buffer.
// 64 'x' plus a NUL is 65 bytes and needs two buffers, so one buffer holds at most 64 bytes.
TEST_F(Requests, TextRequestsCarryTheirText) {
  struct row {
    const char* what;
    std::function<int()> send;
    int result, queue, code;
    std::string text;
    int buffers;
  } rows[] = {
      {"send_bbslog", [] { return send_bbslog("disk full"); }, 9, 128, 218, "disk full", 1},
      {"send_bbslog empty", [] { return send_bbslog(""); }, 0, 128, 218, "", 0},
      {"send_lprintf", [] { return send_lprintf("line %d: %s", 4, "gone"); }, 0, 128, 218, "line 4: gone", 1},
      {"sendtoq", [] { return sendtoq("hi", 5); }, 2, 5, 201, std::string("hi\0", 3), 1},
      {"send_message low 16 bits", [] { return send_message("abc", 130, 70000); }, 3, 130, 4464,
       std::string("abc\0", 4), 1},
      {"send_message 64 + NUL", [] { return send_message(std::string(64, 'x').c_str(), 137, 201); }, 64, 137, 201,
       std::string(64, 'x') + std::string(1, '\0'), 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.send(), r.result);
    const taken t = take(r.queue);
    EXPECT_EQ(t.block.command, r.code);
    EXPECT_EQ(t.block.line, OWN_LINE);
    EXPECT_EQ(t.text, r.text);
    EXPECT_EQ(t.buffers, r.buffers);
    ExpectPoolsWhole();
  }
}

TEST_F(Requests, SendLprintfCutsALongTextToTheWorkBuffer) {
  const std::string big(3000, 'w');
  // Filling the work buffer first shows that the NUL at WRKBUF_SIZE - 1 was written by
  // send_lprintf.
  std::memset(wrkbuf, '#', sizeof wrkbuf);
  EXPECT_EQ(send_lprintf("%s!", big.c_str()), 0);
  const taken t = take(REQUEST_QUEUE);
  // The 3001-character result is cut to WRKBUF_TEXT_MAX characters, so the trailing '!' never goes
  // out.
  EXPECT_EQ(t.text, std::string(WRKBUF_TEXT_MAX, 'w'));
  EXPECT_EQ(wrkbuf[WRKBUF_SIZE - 1], '\0');
  ExpectPoolsWhole();
}

TEST_F(Requests, AShortBufferPoolSendsTheTextShortened) {
  while (shm->free_b_cnt > 2) a_buf();
  const std::string text(200, 'q');
  // The return is the 200 bytes asked for, although only two 64-byte buffers, 128 bytes, were left
  // to carry them.
  EXPECT_EQ(send_bbslog(text.c_str()), 200);
  EXPECT_EQ(take(REQUEST_QUEUE).text, std::string(128, 'q'));
}

TEST_F(Requests, WithAnEmptyBlockPoolEveryRequestIsDropped) {
  // Takes every block, so the pool is empty for each request below.
  while (a_mdb() != nullptr) {
  }
  const std::function<int()> sends[] = {
      [] { return bbs_logoff(1); },
      [] { return settextmode(1); },
      [] { return setbinarymode(1); },
      [] { return clear_input_buffer(1); },
      [] { return pid_monitor(1); },
      [] { return pid_monitor_off(1); },
      [] { return setecho(1); },
      [] { return setnecho(1, 0); },
      [] { return bbs_save_acct(); },
      [] { return bbs_sendmsg(1, 1); },
      [] { return send_bbslog("text"); },
      [] { return send_lprintf("%s", "zzz"); },
      [] { return sendtoq("text", 5); },
      [] { return send_message("text", 5, 201); },
  };
  std::memset(wrkbuf, '#', sizeof wrkbuf);
  for (const auto& send : sends) EXPECT_EQ(send(), 0);
  EXPECT_EQ(wrkbuf[0], '#') << "send_lprintf formatted without a block";
  EXPECT_EQ(shm->mdb[REQUEST_QUEUE], 0u);
  EXPECT_EQ(shm->mdb[5], 0u);
  // All 512 buffers are still free: no request took a buffer without a block.
  EXPECT_EQ(shm->free_b_cnt, 512);
  // waitforempty returns at once: nothing sent, nothing awaited.
  const pid_t child = zvtest::fork_child([] {
    ::alarm(10);
    // The alarm kills the child if waitforempty blocks, so a hang shows as a wrong status and not
    // as a stuck test; 7 means it returned.
    waitforempty(OWN_LINE);
    return 7;
  });
  EXPECT_EQ(zvtest::wait_child(child), 7);
  EXPECT_EQ(shm->mdb[REQUEST_QUEUE], 0u);
}

// While the host runs, a log request waits for the host to give blocks and
// buffers back (at most POOL_WAIT_SECONDS each time); every other request
// is still dropped at once when no block is free.
TEST_F(Requests, LogRequestsWaitForTheHostOtherRequestsDoNot) {
  // With the host marked running, log requests wait for blocks while the rest still give up at
  // once.
  zvtest::set_host_running(true);
  // Every block is kept here so they can be given back one at a time below.
  std::vector<mdbrec*> blocks;
  while (mdbrec* m = a_mdb()) blocks.push_back(m);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bbs_logoff(1), 0);
  EXPECT_EQ(sendtoq("text", 5), 0);
  // Both calls came back within 500 ms, so neither waited for a block.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(shm->mdb[REQUEST_QUEUE], 0u);

  struct row {
    const char* what;
    std::function<int()> send;
    std::string text;
  } rows[] = {
      {"send_bbslog", [] { return send_bbslog(std::string(300, 'L').c_str()) == 300 ? 0 : 1; }, std::string(300, 'L')},
      {"send_lprintf", [] { return send_lprintf("%s %d", std::string(200, 'P').c_str(), 42) == 0 ? 0 : 1; },
       std::string(200, 'P') + " 42"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // No block at first, then a block but only two buffers, then enough.
    const pid_t door = zvtest::fork_child(r.send);
    ::usleep(200000);
    // After 200 ms the door is still waiting, because no block is free yet.
    EXPECT_EQ(zvtest::try_wait_child(door), zvtest::CHILD_RUNNING);
    // Only two buffers are left free and then one block is given back, so the door has its block
    // but not enough buffers for 300 or 203 bytes.
    std::vector<buffer*> bufs;
    while (shm->free_b_cnt > 2) bufs.push_back(a_buf());
    d_mdb(blocks.back());
    blocks.pop_back();
    ::usleep(200000);
    // The text stays back until every buffer it needs is free.
    EXPECT_EQ(shm->mdb[REQUEST_QUEUE], 0u) << "the text went out before it was whole";
    // Returning the buffers lets the waiting door finish within the 5000 wait.
    for (buffer* b : bufs) d_buf(b);
    EXPECT_EQ(zvtest::wait_child(door, 5000), 0);
    const taken t = take(REQUEST_QUEUE);
    EXPECT_EQ(t.block.command, MSG_LOG);
    EXPECT_EQ(t.text, r.text);
    // Takes back the block the log request used, which take has just released, so the next row
    // again starts with no free block.
    blocks.push_back(a_mdb());
  }
  for (mdbrec* m : blocks) d_mdb(m);
  EXPECT_EQ(shm->free_m_cnt, 512);
  EXPECT_EQ(shm->free_b_cnt, 512);
}

// A queue that refuses a block (here the request queue, damaged so that its
// blocks link in a circle) gets nothing, and the block goes back to the
// pool instead of being lost; the request says 0.
TEST_F(Requests, ARequestTheQueueRefusesIsGivenBack) {
  mdbrec* a = a_mdb();
  mdbrec* b = a_mdb();
  // The two blocks link to each other; both queue heads point at this circle.
  a->fptr = to_addr(b);
  b->fptr = to_addr(a);
  shm->mdb[REQUEST_QUEUE] = to_addr(a);
  shm->mdb[5] = to_addr(a);
  const std::function<int()> sends[] = {
      [] { return bbs_logoff(1); },
      [] { return pid_monitor(1); },
      [] { return setecho(0); },
      [] { return bbs_save_acct(); },
      [] { return bbs_sendmsg(1, 1); },
      [] { return send_bbslog("text"); },
      [] { return send_lprintf("%s", "zzz"); },
      [] { return sendtoq("text", 5); },
      [] { return send_message("text", 5, 201); },
  };
  for (const auto& send : sends) {
    // In a process of its own, as a door; the pools are checked here.
    EXPECT_EQ(zvtest::run_in_child([&] { return send(); }), 0);
    // 510 is 512 less the two circle blocks, so the block the queue refused went back to the pool.
    EXPECT_EQ(shm->free_m_cnt, 510);
    EXPECT_EQ(shm->free_b_cnt, 512);
  }
  // waitforempty sent nothing, so it waits for no answer.
  EXPECT_EQ(zvtest::run_in_child(
                [] {
                  ::alarm(10);
                  waitforempty(OWN_LINE);
                  return 7;
                },
                15000),
            7);
  EXPECT_EQ(shm->free_m_cnt, 510);
  // The heads and links are cleared before a and b are given back, so the pools end up whole.
  shm->mdb[REQUEST_QUEUE] = shm->mdb[5] = 0;
  a->fptr = b->fptr = 0;
  d_mdb(a);
  d_mdb(b);
}

// Plays the host for waitforempty: takes the 210 request and posts the
// given codes on the door's input queue.
void answer_waitforempty(std::initializer_list<int> codes) {
  mdbrec* req = nullptr;
  // Polls up to 500 times at 10 ms, about 5 seconds, for the door's request to arrive.
  for (int i = 0; i < 500 && req == nullptr; ++i) {
    req = dequeue_mdb(REQUEST_QUEUE);
    if (req == nullptr) ::usleep(10000);
  }
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->command, MSG_WAITEMPTY);
  EXPECT_EQ(req->line, OWN_LINE);
  release_mdb(req);
  for (int code : codes) {
    mdbrec* m = a_mdb();
    ASSERT_NE(m, nullptr);
    m->command = static_cast<std::int16_t>(code);
    // Each answer carries five bytes of text, so a block left on the queue also holds one buffer.
    copy_to_buffers("typed", 5, m);
    ASSERT_EQ(queue_mdb(OWN_INQ, m), 0);
  }
}

TEST_F(Requests, WaitForEmptyPassesOverInputAndReturnsOnDrained) {
  const pid_t door = zvtest::fork_child([] {
    ::alarm(20);
    waitforempty(OWN_LINE);
    return 7;  // returned, not ended
  });
  // MSG_INPUT is taken and passed over, and MSG_DRAINED ends the wait.
  answer_waitforempty({MSG_INPUT, MSG_DRAINED});
  EXPECT_EQ(zvtest::wait_child(door), 7);
  EXPECT_EQ(shm->mdb[OWN_INQ], 0u);
  ExpectPoolsWhole();
}

TEST_F(Requests, WaitForEmptyEndsTheDoorWhenTheCallerIsGone) {
  const pid_t door = zvtest::fork_child([] {
    ::alarm(20);
    waitforempty(OWN_LINE);
    return 7;
  });
  answer_waitforempty({MSG_INPUT, MSG_GONE, MSG_DRAINED});
  // Status 0, not 7: the door process ended inside waitforempty.
  EXPECT_EQ(zvtest::wait_child(door), 0);
  // The door gave back what it took; the 244 behind the 243 stays queued.
  ASSERT_NE(shm->mdb[OWN_INQ], 0u);
  EXPECT_EQ(from_addr<mdbrec>(shm->mdb[OWN_INQ])->command, MSG_DRAINED);
  EXPECT_EQ(zvtest::queue_length(OWN_INQ), 1);
  // Only the queued MSG_DRAINED block and its one buffer are out of the pools.
  EXPECT_EQ(shm->free_m_cnt, 511);
  EXPECT_EQ(shm->free_b_cnt, 511);
}

TEST_F(Requests, ClearOutputBufferThrowsAwayQueuedOutput) {
  // Three blocks of output go onto the line's own queue.
  for (int i = 0; i < 3; ++i) sendtoq("pending output", OWN_LINE);
  EXPECT_EQ(zvtest::queue_length(OWN_LINE), 3);
  EXPECT_EQ(clear_output_buffer(OWN_LINE), 0);
  EXPECT_EQ(shm->mdb[OWN_LINE], 0u);
  ExpectPoolsWhole();
  EXPECT_EQ(clear_output_buffer(OWN_LINE), 0);  // empty queue: only the pause
  EXPECT_EQ(shm->mdb[REQUEST_QUEUE], 0u) << "nothing is sent to the host";
}

}  // namespace
