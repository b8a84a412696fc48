// The email store under kill -9: a sender killed at random moments of
// send_email, with letters of 200 bytes and of up to 20 MB, never leaves a
// record that names text other than its own whole letter; every letter that
// send_email reported as sent is there once; and part of a record left at
// the end of email.idx is cut off by the next sender.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bplus_fixture.h"
#include "child.h"
#include "temp_dir.h"
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;
using zvtest::Bytes;

constexpr int REC = 316;

// The text of letter `id`, `len` bytes: a tag naming the letter and its
// length, then bytes that follow from both. No line feeds, so the store
// keeps it as it is.
std::string letter_text(std::uint32_t id, std::size_t len) {
  char tag[40];
  const int n = std::snprintf(tag, sizeof tag, "<letter %u of %zu bytes>", id, len);
  std::string s(len, ' ');
  for (std::size_t i = 0; i < len; ++i)
    s[i] = i < static_cast<std::size_t>(n) ? tag[i] : static_cast<char>('a' + (id * 7u + i * 13u) % 26u);
  return s;
}

class EmailCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    idx_ = dir_.file("email.idx");
    dat_ = dir_.file("email.dat");
  }

  static int send(std::uint32_t id, std::size_t len) {
    email_record r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.subject, sizeof r.subject, "%u", id);
    std::string text = letter_text(id, len);
    return send_email(&r, text.data());
  }

  // Every record of the store names its own whole letter, in order and
  // without overlap; returns the letters' ids in record order.
  std::vector<std::uint32_t> check_store() {
    std::vector<std::uint32_t> ids;
    const Bytes idx = zvtest::read_file(idx_);
    EXPECT_EQ(idx.size() % REC, 0u) << "part of a record at the end of email.idx";
    const long dat_size = zvtest::file_size(dat_);
    const int dat = open(dat_.c_str(), O_RDONLY);
    EXPECT_GE(dat, 0);
    long end_of_previous = 0;
    std::string text;
    for (std::size_t k = 0; k * REC + REC <= idx.size(); ++k) {
      SCOPED_TRACE("record " + std::to_string(k));
      const std::size_t base = k * REC;
      const std::int32_t location = zvtest::get32(idx, base + 68);
      const std::int32_t length = zvtest::get32(idx, base + 160);
      const std::int32_t offset = zvtest::get32(idx, base + 168);
      EXPECT_EQ(location, static_cast<std::int32_t>(base));
      std::uint32_t id = 0;
      EXPECT_EQ(std::sscanf(reinterpret_cast<const char*>(idx.data() + base + 72), "%u", &id), 1);
      EXPECT_GE(offset, end_of_previous) << "overlaps the letter before";
      EXPECT_LE(static_cast<long>(offset) + length, dat_size) << "reaches past the end of email.dat";
      if (::testing::Test::HasFailure()) break;
      text.assign(static_cast<std::size_t>(length), '\0');
      EXPECT_EQ(pread(dat, text.data(), text.size(), offset), static_cast<ssize_t>(length));
      EXPECT_TRUE(text == letter_text(id, static_cast<std::size_t>(length)))
          << "not the whole text of letter " << id << ": " << text.substr(0, 40);
      if (::testing::Test::HasFailure()) break;
      end_of_previous = static_cast<long>(offset) + length;
      ids.push_back(id);
    }
    if (dat >= 0) close(dat);
    return ids;
  }

  zvtest::DataDir dir_;
  std::string idx_, dat_;
};

// Part of a record at the end of email.idx (what a sender killed in the
// middle of writing the record leaves) is cut off before the next letter's
// place is taken; text that no record names stays and is passed over.
TEST_F(EmailCrash, TheNextSenderCutsOffPartOfARecord) {
  ASSERT_EQ(send(1, 200), 1);
  ASSERT_EQ(send(2, 300), 1);
  const Bytes whole = zvtest::read_file(idx_);
  Bytes torn = whole;
  torn.insert(torn.end(), 100, 0x41);
  zvtest::write_file(idx_, torn);
  Bytes dat = zvtest::read_file(dat_);
  dat.insert(dat.end(), 77, 'z');  // text of a letter whose record never came
  zvtest::write_file(dat_, dat);

  email_record r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.subject, sizeof r.subject, "%u", 3u);
  std::string text = letter_text(3, 50);
  ASSERT_EQ(send_email(&r, text.data()), 1);
  EXPECT_EQ(r.location, 2 * REC);
  EXPECT_EQ(r.offset, 500 + 77);
  const Bytes after = zvtest::read_file(idx_);
  ASSERT_EQ(after.size(), 3u * REC);
  EXPECT_TRUE(Bytes(after.begin(), after.begin() + 2 * REC) == whole) << "the whole records changed";
  EXPECT_EQ(check_store(), (std::vector<std::uint32_t>{1, 2, 3}));
}

// Rounds of one sender killed with SIGKILL after a random time. Between some
// rounds part of a record is put at the end of email.idx, as a kill inside
// the record's own write would leave it. Every few rounds the store is
// checked and begun anew, so that big letters do not fill the disk.
TEST_F(EmailCrash, KilledAtRandomMomentsTheStoreStaysWhole) {
  constexpr int SERIES = 5, ROUNDS = 6;
  constexpr std::size_t SMALL = 200, BIG_MIN = 1u << 20, BIG_MAX = 20u << 20;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  for (int series = 0; series < SERIES && !HasFailure(); ++series) {
    std::map<std::uint32_t, int> confirmed;  // letters send_email reported sent
    for (int round = 0; round < ROUNDS; ++round) {
      int ids[2];
      ASSERT_EQ(pipe(ids), 0);
      const std::uint32_t first = static_cast<std::uint32_t>((series * ROUNDS + round) * 1000000 + 1);
      const unsigned child_seed = static_cast<unsigned>(rng());
      const pid_t pid = zvtest::fork_child([&] {
        close(ids[0]);
        std::mt19937 r(child_seed);
        for (std::uint32_t id = first;; ++id) {
          const std::size_t len =
              r() % 24 == 0 ? BIG_MIN + r() % (BIG_MAX - BIG_MIN) : SMALL;
          if (send(id, len) != 1) return 1;
          if (write(ids[1], &id, sizeof id) != sizeof id) return 2;
        }
      });
      ASSERT_GT(pid, 0);
      close(ids[1]);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 80000));
      kill(pid, SIGKILL);
      const int status = zvtest::wait_child(pid, 30000);
      EXPECT_EQ(status, 128 + SIGKILL) << "the sender stopped by itself";
      std::uint32_t id;
      while (read(ids[0], &id, sizeof id) == sizeof id) ++confirmed[id];
      close(ids[0]);
      if (round % 3 == 2) {  // part of a record, as a kill inside its write leaves it
        Bytes idx = zvtest::read_file(idx_);
        idx.insert(idx.end(), 1 + rng() % (REC - 1), 0x5a);
        zvtest::write_file(idx_, idx);
      }
    }
    ASSERT_EQ(send(999999999u, SMALL), 1);  // also cuts off what the last round left
    ++confirmed[999999999u];
    const std::vector<std::uint32_t> ids = check_store();
    std::map<std::uint32_t, int> stored;
    for (const std::uint32_t id : ids) ++stored[id];
    for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << "letter " << id << " stored " << n << " times";
    for (const auto& [id, n] : confirmed) EXPECT_EQ(stored.count(id), 1u) << "letter " << id << " reported sent, not stored";
    unlink(idx_.c_str());
    unlink(dat_.c_str());
  }
}

}  // namespace
