// The door's process-wide globals and its one way to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "child.h"
#include <zivevuva/zivevuva.h>

namespace {

int hook_fd = -1;
void hook_writes() { (void)!::write(hook_fd, "h", 1); }
void hook_ends_again() {
  (void)!::write(hook_fd, "h", 1);
  zv::end_task();
}

struct end_case {
  const char* what;
  void (*hook)();
  const char* expect;  // what the pipe holds afterwards: hook marks, then stdout
};

// Runs end_task in a child whose stdout is captured; the hooks write to the
// same descriptor. Returns the exit status and what came out.
std::pair<int, std::string> end_in_child(void (*hook)()) {
  const zvtest::Captured c = zvtest::capture_child([hook] {
    hook_fd = 1;
    zv::end_task_hook = hook;
    std::printf("bye");  // unflushed: end_task must flush it
    zv::end_task();
    return 77;  // not reached
  });
  return {c.status, c.out};
}

// Doors show mod_ver in their start-up line; it comes from the package's
// version and must stay "1.0.0" until the library's version is changed on
// purpose, together with this check.
constexpr bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}
static_assert(same_text(zv::mod_ver, "1.0.0"), "mod_ver is 1.0.0");
static_assert(same_text(zv::mod_ver, ZIVEVUVA_VERSION), "mod_ver is the package's version");

TEST(Globals, StartValues) {
  EXPECT_EQ(zv::shm, nullptr);
  EXPECT_EQ(zv::semid, -1);
  EXPECT_EQ(zv::zivevuva_debug, 0);
  EXPECT_STREQ(zv::mod_ver, "1.0.0");
  EXPECT_EQ(sizeof zv::wrkbuf, 2048u);
  EXPECT_EQ(zv::end_task_hook, nullptr);
}

TEST(Globals, EndTaskRunsTheCloseHookOnceAndExitsZero) {
  const end_case cases[] = {
      {"no message files open", nullptr, "bye"},
      {"hook closes them", hook_writes, "hbye"},
      {"hook that ends the task itself", hook_ends_again, "hbye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [status, out] = end_in_child(c.hook);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, c.expect);
  }
}

}  // namespace
