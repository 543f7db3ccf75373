#include "platform/console.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Console output caught in memory, with the colour filter as given.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool strip_colours) {
    stream_ = open_memstream(&buffer_, &size_);
    platform::set_console_stream(stream_);
    platform::set_colour_filter(strip_colours);
  }
  ~ConsoleCapture() {
    platform::set_console_stream(nullptr);
    platform::set_colour_filter(false);
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::string text() {
    platform::console_flush();
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }
  // What reached the stream without a flush of the console.
  std::string unflushed_text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  std::FILE* stream_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

void bios_write(const char* text, uint8_t attribute) {
  while (*text) platform::bios_write_char(*text++, attribute);
}

TEST(Console, AttributeColours) {
  struct Case {
    uint8_t attribute;
    const char* sequence;
  };
  const Case cases[] = {
      {0x0A, "\033[1;32m"}, {0x0F, "\033[1;37m"}, {0x07, "\033[0;37m"},
      {0x00, "\033[0;30m"}, {0x01, "\033[0;34m"}, {0x03, "\033[0;36m"},
      {0x04, "\033[0;31m"}, {0x06, "\033[0;33m"}, {0x09, "\033[1;34m"},
      {0x0C, "\033[1;31m"}, {0x0E, "\033[1;33m"}, {0x1F, "\033[1;37;44m"},
      {0x47, "\033[0;37;41m"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console(false);
    platform::bios_write_char('X', c.attribute);
    EXPECT_EQ(console.text(), std::string(c.sequence) + "X") << int(c.attribute);
  }
}

TEST(Console, BiosColourOnChangeOnlyAndResetBeforeOtherOutput) {
  ConsoleCapture console(false);
  bios_write("\r\nEnd", 0x0A);
  bios_write("\r\n", 0x07);  // line ends move the cursor only
  bios_write("ab", 0x07);
  platform::console_puts("printf");
  bios_write("c", 0x07);
  platform::direct_console_output('d');
  bios_write("e", 0x1F);
  bios_write("f", 0x0A);  // drops the background the previous colour set
  EXPECT_EQ(console.text(),
            "\r\n\033[1;32mEnd\r\n\033[0;37mab\033[0mprintf\033[0;37mc\033[0md"
            "\033[1;37;44me\033[0;1;32mf");
}

TEST(Console, NoColorStripsColourSequencesEverywhere) {
  ConsoleCapture console(true);
  platform::console_write("\033[1;3", 5);  // a sequence split across writes
  platform::console_puts("1mRed\033");
  platform::console_puts("[0m plain ");
  platform::console_printf("%sq%d\033[5C", "\033[0;1;33m", 7);
  for (const char* p = "\033[1;31mZ"; *p; ++p) platform::direct_console_output(*p);
  bios_write("B", 0x0A);
  platform::bios_cursor_visible(false);
  platform::bios_clear_screen();
  platform::bios_cursor_visible(true);
  platform::console_puts("\033c\033[?25l\033[2Jx\n");
  EXPECT_EQ(console.text(),
            "Red plain q7\033[5CZB\033[?25l\033[2J\033[H\033[?25h\033c\033[?25l\033[2Jx\n");
}

TEST(Console, ColoursKeptWithoutFilter) {
  ConsoleCapture console(false);
  platform::console_printf("%sq\033[5C", "\033[0;1;33m");
  platform::bios_cursor_visible(false);
  platform::bios_clear_screen();
  EXPECT_EQ(console.text(), "\033[0;1;33mq\033[5C\033[?25l\033[2J\033[H");
}

TEST(Console, FilterFollowsNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  const std::string kept = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* shown;
  };
  const Case cases[] = {{nullptr, "\033[1;31mR"}, {"", "\033[1;31mR"}, {"1", "R"}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("NO_COLOR", c.value, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    ConsoleCapture console(false);
    platform::colour_filter_from_environment();
    platform::console_puts("\033[1;31mR");
    EXPECT_EQ(console.text(), c.shown) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("NO_COLOR", kept.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

// Output of a terminal-less run: every escape sequence and every BEL is
// left out, whole sequences split across writes too; the text between
// stays as it came.
TEST(Console, EscapeFilterLeavesOutEverySequenceAndBell) {
  struct Case {
    const char* name;
    bool strip_colours;
  };
  for (const Case& c : {Case{"escape filter alone", false}, Case{"with NO_COLOR", true}}) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console(c.strip_colours);
    platform::set_escape_filter(true);
    platform::console_write("\033[1;3", 5);  // a sequence split across writes
    platform::console_puts("1mRed\033");
    platform::console_puts("[0m plain\a\a ");
    platform::console_printf("%sq%d\033[5C", "\033[0;1;33m", 7);
    for (const char* p = "\033[1;31mZ\a"; *p; ++p) platform::direct_console_output(*p);
    bios_write("B\a", 0x0A);
    platform::bios_cursor_visible(false);
    platform::bios_clear_screen();
    platform::bios_cursor_visible(true);
    platform::console_puts("\033c\033[?25l\033[2Jx\r\n");
    platform::console_puts("\033[12345678901234567890123456789012345m!\n");  // overlong: kept without ESC
    const std::string text = console.text();
    EXPECT_EQ(text, "Red plain q7ZBcx\r\n[12345678901234567890123456789012345m!\n");
    EXPECT_EQ(text.find_first_of("\033\a"), std::string::npos);
    platform::set_escape_filter(false);
  }
}

// Output waits in the console's buffer until a flush, the signal flush or
// a full buffer; the order of the bytes never changes.
TEST(Console, OutputIsHeldUntilFlushed) {
  {
    ConsoleCapture console(false);
    platform::console_puts("Prompt? ");
    bios_write("x", 0x0F);
    EXPECT_EQ(console.unflushed_text(), "");
    platform::console_flush();
    EXPECT_EQ(console.unflushed_text(), "Prompt? \033[1;37mx");
    const std::string big(200000, 'b');  // more than the console's buffer holds
    platform::console_write(big.data(), big.size());
    const std::string partly = console.unflushed_text();
    EXPECT_GT(partly.size(), std::string("Prompt? \033[1;37mx").size());  // full buffers went out
    EXPECT_EQ(console.text(), "Prompt? \033[1;37mx\033[0m" + big);
  }
  // The signal flush writes through the stream's descriptor.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  platform::set_console_stream(file);
  platform::console_puts("cut short\n");
  platform::console_flush_from_signal();
  char got[32] = {};
  EXPECT_EQ(pread(fileno(file), got, sizeof got, 0), 10);
  EXPECT_EQ(std::string(got), "cut short\n");
  platform::set_console_stream(nullptr);
  std::fclose(file);
}

TEST(Console, LongPrintfIsWrittenWhole) {
  ConsoleCapture console(false);
  const std::string long_text(3000, 'x');
  EXPECT_EQ(platform::console_printf("<%s>", long_text.c_str()), 3002);
  EXPECT_EQ(console.text(), "<" + long_text + ">");
}

// A line put together piece by piece gives the bytes that printf gives for
// the same pieces: numbers right-aligned in their width, negative ones and
// ones wider than the width whole, and a line longer than its own room.
TEST(Console, ConsoleLineWritesWhatPrintfWrites) {
  struct Case {
    long long value;
    int width;
  };
  const Case cases[] = {{0, 0},      {7, 5},          {-7, 5},         {12345, 5},     {-12345, 5},
                        {1234567, 5}, {-2147483648LL, 7}, {2147483647LL, 0}, {42, 40}, {-1, 1},
                        {LLONG_MIN, 0}, {LLONG_MAX, 21}, {-9, 32}, {9, 33}, {99, 0}, {100, 5},
                        {-999, 0},    {1000, 3},   {9999, 0}, {10000, 0}, {100000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.width));
    char expected[96];
    std::snprintf(expected, sizeof expected, "\033[1;37m%*lld - x\n", c.width, c.value);
    ConsoleCapture console(false);
    platform::ConsoleLine().text("\033[1;37m").number(c.value, c.width).text(" - ").text("x", 1).text("\n").write();
    EXPECT_EQ(console.text(), expected);
    ConsoleCapture again(false);
    const platform::ConsoleColour white("\033[1;37m");
    platform::ConsoleLine().colour(white).number(c.value, c.width).plain(" - ").plain("xyz", 1).plain("\n").write();
    EXPECT_EQ(again.text(), expected);
  }
  ConsoleCapture console(false);
  platform::ConsoleLine line;
  line.text("short").number(1, 2);
  EXPECT_EQ(console.text(), "");  // nothing goes out before write()
  line.write();
  const std::string long_piece(300, 'l');
  line.text("<").text(long_piece.c_str()).number(9, 3).text(std::string(250, 'm').c_str()).text(">");
  line.write();
  line.write();  // an empty line writes nothing
  EXPECT_EQ(console.text(), "short 1<" + long_piece + "  9" + std::string(250, 'm') + ">");
}

// Lines of every length that the short-line copy takes, written after
// output that leaves the console's buffer a little room or none, and
// pieces made by the caller and plain pieces near the end of a line's room:
// the bytes are those of console_write, nothing more, nothing lost.
TEST(Console, ShortLinesAtTheEdgeOfTheBuffers) {
  const size_t buffer = 65536;
  for (const bool strip_escapes : {false, true}) {
    for (size_t length : {1, 15, 16, 17, 63, 64, 65}) {
      for (size_t before = buffer - 70; before <= buffer; before += 3) {
        SCOPED_TRACE("line of " + std::to_string(length) + " after " + std::to_string(before) + " escapes " +
                     std::to_string(strip_escapes));
        const std::string filler(before, '.');
        char made[16];
        std::memset(made, '7', sizeof made);
        std::string expected = filler;
        ConsoleCapture console(false);
        platform::set_escape_filter(strip_escapes);
        const platform::ConsoleColour red("\033[1;31m");
        platform::console_write(filler.data(), filler.size());
        platform::ConsoleLine line;
        line.colour(red);
        if (!strip_escapes) expected += "\033[1;31m";
        for (size_t left = length; left > 0;) {
          const size_t piece = std::min<size_t>(left, left % 2 ? 16 : 3);
          if (left % 2) {
            line.made(made, piece);
            expected.append(piece, '7');
          } else {
            line.plain("abc", piece);
            expected.append("abc", piece);
          }
          left -= piece;
        }
        line.write();
        platform::console_puts("|");
        EXPECT_TRUE(console.text() == expected + "|");
        platform::set_escape_filter(false);
      }
    }
  }
  // Made and plain pieces that meet the end of a line's 256 bytes.
  for (size_t start : {239, 240, 241, 250, 256}) {
    SCOPED_TRACE("after " + std::to_string(start));
    ConsoleCapture console(false);
    char made[16];
    std::memcpy(made, "0123456789abcdef", 16);
    const std::string start_text(start, 's');
    platform::ConsoleLine line;
    line.text(start_text.data(), start_text.size()).made(made, 12).plain(" - ").made(made, 16).plain("\n");
    line.write();
    EXPECT_EQ(console.text(), start_text + "0123456789ab - 0123456789abcdef\n");
  }
}

// A line leaves on the screen what console_write of its bytes leaves, under
// every filter, whatever the output before it left pending (a sequence
// begun, a BIOS colour) and whatever its pieces hold: colour pieces the
// filter drops whole, other sequences and BELs it looks at byte by byte.
TEST(Console, ConsoleLineLeavesWhatConsoleWriteLeaves) {
  using Pieces = std::vector<std::string>;
  const Pieces lines[] = {
      {"\033[1;37m", "#", " - ", "#", "\n"},
      {"\033[1;31m", "ANN KEPT", "\033[1;32m", " - Locked Out", "\033[1;37m", "\n"},
      {"plain ", "#", "\n"},
      {"\033[1;37m", "NAME\aWITH BELL", "\n"},
      {"\033[1;37m", "NAME\033[1;31mWITH COLOUR", "\n"},
      {"\033[2J", "#", "\n"},                      // not a colour: looked at byte by byte
      {"\033[1;3", "1m", "split", "\n"},           // a colour sequence across pieces
      {"1m", "\033", "[0m", "\n"},
      {"\033[12345678901234567890m", "long\n"},  // longer than a colour piece
      {"\033[0m", "\033[1;37m", "\033[0m", "\033[1;31m", "\033[0m", "\033[1;37m", "\033[0m", "\033[1;31m",
       "\033[0m", "nine colours\n"},
      {std::string(256, 'f'), "\033[1;31m", "after a full line\n"},
      {std::string(250, 'f'), "\033[1;31m", "#", "\033[1;37m", "\n"},
  };
  enum Before { nothing, sequence_begun, bios_colour };
  for (const bool strip_escapes : {false, true}) {
    for (const bool strip_colours : {false, true}) {
      for (const Before before : {nothing, sequence_begun, bios_colour}) {
        for (const Pieces& pieces : lines) {
          std::string whole;
          for (const std::string& piece : pieces) whole += piece == "#" ? "  -42" : piece;
          SCOPED_TRACE(testing::PrintToString(whole) + " escapes " + std::to_string(strip_escapes) + " colours " +
                       std::to_string(strip_colours) + " before " + std::to_string(before));
          // 0: console_write of the whole; 1: a line of text pieces; 2: a
          // line whose pieces that start with ESC come as ConsoleColour.
          std::string shown[3];
          for (int through_line = 0; through_line < 3; ++through_line) {
            ConsoleCapture console(strip_colours);
            platform::set_escape_filter(strip_escapes);
            if (before == sequence_begun) platform::console_write("\033[1", 3);
            if (before == bios_colour) bios_write("B", 0x0A);
            if (through_line) {
              std::vector<platform::ConsoleColour> colours;
              colours.reserve(pieces.size());
              platform::ConsoleLine line;
              for (const std::string& piece : pieces) {
                if (piece == "#") {
                  line.number(-42, 5);
                } else if (through_line == 2 && piece[0] == '\033') {
                  line.colour(colours.emplace_back(piece.c_str()));
                } else {
                  line.text(piece.data(), piece.size());
                }
              }
              line.write();
            } else {
              platform::console_write(whole.data(), whole.size());
            }
            platform::console_puts("after\n");
            shown[through_line] = console.text();
            platform::set_escape_filter(false);
          }
          EXPECT_EQ(shown[1], shown[0]);
          EXPECT_EQ(shown[2], shown[0]);
        }
      }
    }
  }
}

}  // namespace

namespace {

// A line put straight into the console's buffer: what it leaves, or that
// it is refused and must go through ConsoleLine.
TEST(Console, LineRoomIsGivenOnlyWhereColoursAreLeftOutAndNothingIsHeld) {
  enum Before { nothing, sequence_begun, bios_colour };
  const std::string line = "  -42 -     7\n";
  for (const bool strip_escapes : {false, true}) {
    for (const bool strip_colours : {false, true}) {
      for (const Before before : {nothing, sequence_begun, bios_colour}) {
        for (const size_t filler_length : {size_t{0}, size_t{65536 - 20}, size_t{65536 - 1}}) {
          SCOPED_TRACE("escapes " + std::to_string(strip_escapes) + " colours " + std::to_string(strip_colours) +
                       " before " + std::to_string(before) + " filler " + std::to_string(filler_length));
          ConsoleCapture console(strip_colours);
          platform::set_escape_filter(strip_escapes);
          const std::string filler(filler_length, '.');
          platform::console_write(filler.data(), filler.size());
          if (before == sequence_begun) platform::console_write("\033[1", 3);
          if (before == bios_colour) bios_write("B", 0x0A);
          char* room = platform::console_line_room(32);
          const bool given = (strip_escapes || strip_colours) && before == nothing;
          ASSERT_EQ(room != nullptr, given);
          if (room != nullptr) {
            std::memset(room, '#', 32);  // bytes past the line's end are not shown
            std::memcpy(room, line.data(), line.size());
            platform::console_line_made(line.size());
            platform::console_puts("|");
            EXPECT_TRUE(console.text() == filler + line + "|");
          }
          platform::set_escape_filter(false);
        }
      }
    }
  }
}

}  // namespace
