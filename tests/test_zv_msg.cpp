// zv-msg as sysops and door authors run it: the sample library builds, the
// source format gives exactly the bytes it promises, errors name their line
// and write nothing, and `get` writes what getmsg gives a door.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zivevuva/bplus.h>
#include "bplus_fixture.h"
#include "run_tool.h"
#include <zivevuva/dbfutl.h>
#include <zivevuva/zivevuva.h>

namespace {

using namespace zv;
using zvtest::Bytes;
namespace fs = std::filesystem;

// The sample is found relative to the directory part of __FILE__, up to its last '/'.
std::string sample_source() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../samples/msg/sample.msgsrc";
}

using zvtest::bin_dir;
using Outcome = zvtest::Captured;

// Every run starts the zv-msg binary as a separate process and returns its exit status, standard
// output and standard error.
Outcome run(const std::vector<std::string>& args) { return zvtest::run_tool("zv-msg", args); }

class ZvMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access((bin_dir() + "/zv-msg").c_str(), X_OK), 0) << "zv-msg not built";
    // cfg_ starts zeroed, bbs_path gets the temporary directory with a trailing '/', and the
    // global cfg points at it. In-process getmsg calls then read the library built there.
    std::memset(&cfg_, 0, sizeof cfg_);
    const std::string home = dir_.path() + "/";
    // The size check leaves room for the terminating NUL before strcpy copies the path.
    ASSERT_LT(home.size(), sizeof cfg_.bbs_path);
    std::strcpy(cfg_.bbs_path, home.c_str());
    cfg = &cfg_;
  }
  void TearDown() override {
    // The message file that getmsg may have opened is closed, and cfg is cleared, so the next test
    // never sees this fixture's cfg_.
    close_msg_file();
    cfg = nullptr;
  }
  std::string source(const std::string& text) {
    const std::string p = dir_.file("src.msgsrc");
    // Each call overwrites the same src.msgsrc. Binary mode keeps "\r\n" bytes exactly as written.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // What a door gets, fetched in this process.
  static std::string door_gets(int flavour, const std::string& label) {
    // The result is cut at getmsg's returned length n, not at a NUL, so embedded zero bytes
    // survive. The '~' fill only shows up if the length overruns what was written.
    std::vector<char> buf(8192, '~');
    buf[0] = 0;
    const int n = getmsg(flavour, label.c_str(), buf.data());
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    // Sorting makes the comparison independent of directory order.
    for (const auto& e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  zvtest::TempDir dir_;
  cfg_rec cfg_;
};

TEST_F(ZvMsg, BuildsTheSampleLibrary) {
  Outcome r = run({"build", sample_source(), dir_.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"msgansi.dat", "msgansi.dbf", "msgrip.dat", "msgrip.dbf",
                                                "msgtext.dat", "msgtext.dbf"}));
  r = run({"check", dir_.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("sound"), std::string::npos);

  // Labels match in any case. Flavour 0 is text, 1 is ANSI and 2 is RIP, and line ends come back
  // as "\r".
  EXPECT_EQ(door_gets(1, "prompt"), "\x1b[1;36mYour choice? \x1b[0m");
  EXPECT_EQ(door_gets(0, "PROMPT"), "Your choice? ");
  EXPECT_EQ(door_gets(2, "No_Credits"), "You have no credits left today.\rCome back tomorrow!\r");  // fallback
  EXPECT_EQ(door_gets(1, "NO_CREDITS"), door_gets(0, "NO_CREDITS"));
  EXPECT_EQ(door_gets(0, "AT_SIGN"), "@ is how a line that begins with an at sign is written.\rTabs:\tand a byte by number: ~\r");
  EXPECT_EQ(door_gets(1, "GOODBYE"), "\x1b[1;33mThank you for visiting the Tavern.\x1b[0m\a\r\x1b[2J");

  // `get` writes exactly what a door gets, for every label and flavour.
  r = run({"list", dir_.path()});
  ASSERT_EQ(r.status, 0);
  int lines = 0;
  // Each line of list output is split on tabs into flavour and label. Any flavour other than
  // "text" or "ansi" is mapped to 2.
  for (std::size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1, ++lines) {
    const std::string line = r.out.substr(p, q - p);
    const std::string flavour = line.substr(0, line.find('\t'));
    const std::string rest = line.substr(line.find('\t') + 1);
    const std::string label = rest.substr(0, rest.find('\t'));
    const int f = flavour == "text" ? 0 : flavour == "ansi" ? 1 : 2;
    const Outcome g = run({"get", dir_.path(), flavour, label});
    EXPECT_EQ(g.status, 0) << label;
    EXPECT_EQ(g.out, door_gets(f, label)) << flavour << " " << label;
  }
  // Six labels in three flavours make 18 lines.
  EXPECT_EQ(lines, 18);  // six labels in three flavours
}

TEST_F(ZvMsg, TheSourceFormat) {
  // 99 is the longest label accepted; a label of 100 characters is rejected in the error test.
  const std::string label99(99, 'k');
  const std::string src =
      "# comment before the first message\r\n"
      "\r\n"
      "@msg  Two Words  \r\n"             // blanks around the label go, inside stay
      "first line\r\n"
      "joined \\\r\n"
      "here\r\n"
      "\r\n"
      "\r\n"                               // trailing blank lines are dropped
      "@ansi\n"
      "\\e[0m\\x00\\\\\\t\\a\\b\\f\\n\\r\\@\n"
      "@rip\n"
      "@end\n"                             // an empty RIP text, given on purpose
      "@msg " + label99 + "\n"
      "ends with an empty line\\r\n"
      "@msg Bare\n";                       // no text at all
  ASSERT_EQ(run({"build", source(src), dir_.path()}).status, 0);
  // "  Two Words  " is trimmed to "Two Words". The backslash at a line end joins the next line.
  // Trailing blank lines add nothing.
  EXPECT_EQ(door_gets(0, "two words"), "first line\rjoined here\r");
  // The explicit length 14 counts: ESC [ 0 m, NUL, backslash, tab, bell, backspace, form feed, LF,
  // CR, @, then the closing "\r". The length is needed because the text holds a NUL.
  EXPECT_EQ(door_gets(1, "TWO WORDS"), std::string("\x1b[0m\0\\\t\a\b\f\n\r@\r", 14));
  EXPECT_EQ(door_gets(2, "Two Words"), "");
  // The "\r" escape gives one carriage return and the line end gives another.
  EXPECT_EQ(door_gets(2, label99), "ends with an empty line\r\r");
  EXPECT_EQ(door_gets(1, "bare"), "");
  const Outcome r = run({"check", dir_.path()});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(ZvMsg, SourceErrorsNameTheirLineAndWriteNothing) {
  struct row {
    std::string src;
    std::string message;
  } rows[] = {
      {"@msg A\nok\n@msg a\n", ":3: label a given twice (first at line 1"},
      {"@msg\n", ":1: @msg needs a label"},
      {"@msg " + std::string(100, 'x') + "\n", ":1: label longer than 99 characters"},
      {"@msg A\n\\q\n", ":2: unknown escape \\q"},
      {"@msg A\n\\x4\n", ":2: \\x needs two hexadecimal digits"},
      {"@msg A\n\\xZZ\n", ":2: \\x needs two hexadecimal digits"},
      {"@ansi\n", ":1: @ansi outside a message"},
      {"@msg A\n@ansi\nx\n@ansi\n", ":4: a second @ansi for this label"},
      {"@msg A\n@end\n@rip\n", ":3: @rip outside a message"},
      {"hello\n", ":1: text outside a message"},
      {"@msg A\n@fancy\n", ":2: unknown directive @fancy"},
      {"@msg A\n@end now\n", ":2: @end takes nothing after it"},
  };
  // Each bad source must exit with status 1 and give the expected ":line:" message on standard
  // error. The directory must still hold only the source file.
  for (const auto& r : rows) {
    const Outcome o = run({"build", source(r.src), dir_.path()});
    EXPECT_EQ(o.status, 1) << r.src;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << r.src << "\n" << o.err;
    EXPECT_EQ(files(), std::vector<std::string>{"src.msgsrc"}) << r.src;
  }
  // A library in place stays as it was when a new source has errors.
  ASSERT_EQ(run({"build", source("@msg Keep\nkept\n"), dir_.path()}).status, 0);
  EXPECT_EQ(run({"build", source("@msg New\n\\q\n"), dir_.path()}).status, 1);
  // The earlier library still answers after the failed rebuild.
  EXPECT_EQ(door_gets(0, "keep"), "kept\r");
}

TEST_F(ZvMsg, RebuildingReplacesTheLibrary) {
  ASSERT_EQ(run({"build", source("@msg Old\nold\n"), dir_.path()}).status, 0);
  ASSERT_EQ(run({"build", source("@msg New\nnew\n"), dir_.path()}).status, 0);
  const Outcome r = run({"list", dir_.path()});
  // Each flavour lists only New. Its last column, 4, matches the four bytes of "new\r".
  EXPECT_EQ(r.out, "text\tNew\t0\t4\nansi\tNew\t0\t4\nrip\tNew\t0\t4\n");
  // Seven files are the six library files plus src.msgsrc.
  EXPECT_EQ(files().size(), 7u);  // no files left under other names
}

// Counts agree with their nouns in what build and check report.
TEST_F(ZvMsg, CountsSayOneOrMany) {
  const struct {
    const char* source;
    int status;
    const char* says;  // on standard output, or standard error when status is 1
  } cases[] = {
      {"@msg One\none\n", 0, "1 label: 0 with ANSI text"},
      {"@msg One\none\n@msg Two\ntwo\n@ansi\nTWO\n", 0, "2 labels: 1 with ANSI text"},
      {"@msg Bad\n\\q\n", 1, "zv-msg: 1 error; nothing written"},
      {"@msg Bad\n\\q\n@msg Worse\n\\q\n", 1, "zv-msg: 2 errors; nothing written"},
  };
  for (const auto& c : cases) {
    const Outcome r = run({"build", source(c.source), dir_.path()});
    EXPECT_EQ(r.status, c.status) << c.source << r.err;
    // The expected text is looked for on standard output for a successful build and on standard
    // error for a failed one.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  ASSERT_EQ(run({"build", source("@msg A\nx\n"), dir_.path()}).status, 0);
  // "x" plus its line end gives 2 bytes of text.
  EXPECT_NE(run({"check", dir_.path()}).out.find("text: 1 label, 2 bytes of text\n"), std::string::npos);
}

TEST_F(ZvMsg, GetCheckAndMisuse) {
  ASSERT_EQ(run({"build", source("@msg Hello\nhi\n@ansi\n\\e[1mhi\n"), dir_.path()}).status, 0);
  Outcome r = run({"get", dir_.path(), "ansi", "HELLO"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\x1b[1mhi\r");
  // A numeric flavour "0" is accepted, so there is no usage error. A missing label exits 1 and
  // writes to standard output the same notice a door would receive.
  r = run({"get", dir_.path(), "0", "nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\rThere has been an internal error, the label name (nothing) was not found, please notify the sysop.\r");
  r = run({"get", dir_.path(), "sepia", "Hello"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown flavour 'sepia'"), std::string::npos) << r.err;
  r = run({"list", dir_.path(), "extra"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("list takes DIR"), std::string::npos) << r.err;
  // Running with no arguments is a usage error, status 2.
  EXPECT_EQ(run({}).status, 2);

  // check: a label that one flavour lacks, and a text past its data file.
  index_desc d;
  // A key is added directly to msgrip.dbf. It points at offset 0 with length 1000, which is far
  // past the small RIP data file, and the label is absent from msgtext.dbf.
  ASSERT_EQ(open_index(dir_.file("msgrip.dbf").c_str(), &d, 0), 1);
  index_entry extra = zvtest::make_entry("Extra", 0, 1000);
  ASSERT_EQ(add_key(&extra, &d), 1);
  close_index(&d);
  r = run({"check", dir_.path()});
  EXPECT_EQ(r.status, 1);
  // The cross-flavour message gives the label in lower case, while the range message gives it as
  // stored.
  EXPECT_NE(r.out.find("label extra is in msgrip.dbf but not in msgtext.dbf"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("label Extra: text at 0, 1000 bytes, lies outside msgrip.dat"), std::string::npos) << r.out;

  // A missing file.
  fs::remove(dir_.file("msgansi.dat"));
  // A text lookup fails with status 2 and names msgansi.dat, so get needs every library file
  // present even for another flavour.
  r = run({"get", dir_.path(), "text", "Hello"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("msgansi.dat"), std::string::npos);
  EXPECT_EQ(run({"check", dir_.path()}).status, 2);
}

}  // namespace
